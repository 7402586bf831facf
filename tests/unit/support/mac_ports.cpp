// The unit tests run the agent's code against the simulated Mac: the macOS
// ports are installed before any test starts.
#include "support/mac_ports.h"

#include "macsim_agent.h"

namespace zanto::testing {

const platform::Ports& macPorts() {
  // Never destroyed: a task still running as the process ends may reach a
  // port.
  static const auto* mac = new macsim_agent::MacsimPorts;
  static const platform::Ports ports = mac->ports();
  return ports;
}

namespace {

const bool kInstalled = [] {
  platform::installPorts(macPorts());
  return true;
}();

}  // namespace
}  // namespace zanto::testing
