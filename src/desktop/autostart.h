#pragma once
// Login autostart, as the platform does it.
#include "platform/login_autostart.h"

namespace zanto {

// Reports the state (taking over an older entry on the way).
AutoStartResult autoStartStatus();

// Enabling takes effect at the next login; disabling at once.
AutoStartResult setAutoStart(bool enable);

}  // namespace zanto
