// The agent's macOS flavour on the simulated Mac: build/zanto_sorvane
// wherever the build is not for a Mac, with the same command line.
#include "app/program.h"
#include "macsim_agent.h"

int main(int argc, char** argv) {
  const zanto::macsim_agent::MacsimPorts mac;
  return zanto::runProgram(argc, argv, mac.ports());
}
