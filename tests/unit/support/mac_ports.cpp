// The unit tests run the agent's code against the simulated Mac: the macOS
// ports are installed before any test starts.
#include "platform/macos/mac_ports.h"

namespace {

const bool kInstalled = [] {
  zanto::platform::installPorts(zanto::platform::macos::ports());
  return true;
}();

}  // namespace
