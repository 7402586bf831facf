#pragma once
// The macOS ports on the simulated Mac of the test's HOME, installed before
// any test starts; what a test that installs another port puts back.
#include "platform/ports.h"

namespace zanto::testing {

const platform::Ports& macPorts();

}  // namespace zanto::testing
