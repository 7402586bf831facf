#pragma once
// The macOS implementation of every port: the tools of a Mac (diskutil,
// security, osascript, open, launchctl, ioreg, sysctl, sw_vers), reached
// through the path mapping so the simulated Mac can stand in for them.
#include "platform/ports.h"

namespace zanto::platform::macos {

Ports ports();

}  // namespace zanto::platform::macos
