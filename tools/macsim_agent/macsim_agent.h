#pragma once
// The agent's macOS flavour on the simulated Mac (tools/macsim): the Mac's
// tree under $HOME/.macsim, HOME read at each use so that every test, demo
// or benchmark gets a Mac of its own by choosing HOME, and the simulated
// Mac's own trust store ("macsim trust-add" fills it) trusted beside the
// system's bundle.
#include <string>

#include "platform/macos/mac_layout.h"
#include "platform/macos/mac_ports.h"
#include "platform/ports.h"

namespace zanto::macsim_agent {

// $HOME/.macsim (./.macsim without a home).
std::string root();
platform::macos::MacLayout layout();
// The PEM file of authorities the simulated Mac trusts beside the system's.
std::string trustStore();

// The macOS ports on the simulated Mac, with its trust store.
class MacsimPorts {
 public:
  MacsimPorts() : mac_(layout()) {}
  platform::Ports ports() const;

 private:
  platform::macos::MacPorts mac_;
};

}  // namespace zanto::macsim_agent
