// The macOS flavour: the Mac's own tools at the Mac's own paths.
#include "app/program.h"
#include "platform/macos/mac_ports.h"

int main(int argc, char** argv) {
  using zanto::platform::macos::MacLayout;
  const zanto::platform::macos::MacPorts mac(MacLayout::system());
  return zanto::runProgram(argc, argv, mac.ports());
}
