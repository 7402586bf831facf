#pragma once
// The native Linux implementation of every port: udisks2 and the desktop
// notifications over D-Bus, the Secret Service through libsecret, zenity
// dialogs, XDG autostart and the system's own description files.
#include "platform/ports.h"

namespace zanto::platform::freedesktop {

// Also chooses the XDG base directory rule for the state directory.
Ports ports();

}  // namespace zanto::platform::freedesktop
