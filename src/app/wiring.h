#pragma once
#include "app/startup.h"

namespace zanto {

// The start-up hooks of every subsystem built into this agent.
StartupHooks builtSubsystems();

}  // namespace zanto
