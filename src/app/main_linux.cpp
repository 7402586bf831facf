// The native Linux flavour: udisks2, the Secret Service, D-Bus notifications,
// zenity and XDG autostart.
#include "app/program.h"
#include "platform/linux/linux_ports.h"

int main(int argc, char** argv) {
  return zanto::runProgram(argc, argv, zanto::platform::freedesktop::ports());
}
