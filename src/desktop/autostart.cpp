/*
 * Hands the login autostart calls straight to the platform's implementation and returns its
 * result.
 */
#include "desktop/autostart.h"

#include "platform/ports.h"

namespace zanto {

AutoStartResult autoStartStatus() {
  return platform::autostart().status();
}

AutoStartResult setAutoStart(bool enable) {
  return platform::autostart().set(enable);
}

}  // namespace zanto
