#pragma once
// The whole program of one flavour: each main installs its platform's ports
// and hands them here.
#include "platform/ports.h"

namespace zanto {

// Runs the agent with the ports installed first; never returns.
[[noreturn]] void runProgram(int argc, char** argv, const platform::Ports& ports);

}  // namespace zanto
