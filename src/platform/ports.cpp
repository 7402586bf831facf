#include "platform/ports.h"

#include <cstdio>
#include <cstdlib>

namespace zanto::platform {
namespace {

Ports& installed() {
  static Ports p;
  return p;
}

// Turns a possibly null pointer into a reference, ending the program on null. The text accessors
// pass null for an empty string, so an empty label counts as not installed.
template <class T>
T& required(T* port, const char* name) {
  if (!port) {
    std::fprintf(stderr, "no %s port installed: the program must install its platform first\n",
                 name);
    std::abort();
  }
  return *port;
}

}  // namespace

// Copies the pointers, not the services behind them, which must therefore outlive every later use.
void installPorts(const Ports& ports) {
  installed() = ports;
}

std::string_view osName() {
  return required(installed().osName.empty() ? nullptr : &installed().osName, "platform");
}
std::string_view secureStoreLabel() {
  return required(installed().secureStoreLabel.empty() ? nullptr : &installed().secureStoreLabel,
                  "platform");
}
std::string_view thisMachine() {
  return required(installed().thisMachine.empty() ? nullptr : &installed().thisMachine, "platform");
}
RemovableDrives& drives() {
  return required(installed().drives, "removable drives");
}
SecretStore& secrets() {
  return required(installed().secrets, "secret store");
}
DesktopShell& desktop() {
  return required(installed().desktop, "desktop");
}
LoginAutostart& autostart() {
  return required(installed().autostart, "login autostart");
}
HardwareDescription& hardware() {
  return required(installed().hardware, "hardware description");
}
VolumeEvents& volumeEvents() {
  return required(installed().volumeEvents, "volume events");
}
std::string extraTrustAnchors() {
  return installed().extraTrustAnchors ? installed().extraTrustAnchors() : std::string();
}

}  // namespace zanto::platform
