#pragma once
// The whole program of one flavour: each main installs its platform's ports
// and hands them here.
#include "platform/ports.h"

namespace zanto {

// Runs the agent with the ports installed first; returns the exit status
// once every thread the agent owns is joined.
int runProgram(int argc, char** argv, const platform::Ports& ports);

}  // namespace zanto
