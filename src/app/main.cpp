// The macOS flavour (on Linux, against the simulated Mac).
#include "app/program.h"
#include "platform/macos/mac_ports.h"

int main(int argc, char** argv) {
  zanto::runProgram(argc, argv, zanto::platform::macos::ports());
}
