#pragma once
// The manual offline mode: switched on with a timer, switched off, and ended
// by whichever caller asks after the timer ran out (there is no timer task).
// Both operations hold the network-mode lock for their whole run, file write
// included; inside it the bridge lock and the inventory change signal's lock
// are taken briefly, never the other way round.
#include <cstdint>

#include "core/clock.h"
#include "core/error.h"
#include "settings/settings_file.h"

namespace zanto {

inline constexpr std::string_view kNetworkModeNoOrigin = "adresse ZANTO non configuree";
inline constexpr int kOfflineDefaultMinutes = 15;
inline constexpr int kOfflineMaxMinutes = 1440;

struct NetworkModeSaved {
  bool enabled = true;
  std::int64_t offlineUntilUnix = 0;  // 0 when enabled
  Status status;
};

// Online, or offline for 1 to 1440 minutes (below 1 means 15).
NetworkModeSaved saveUserNetworkEnabled(bool enabled, std::int64_t durationMinutes,
                                        Clock& clock = systemClock());

// The settings, after ending an offline period whose timer has run out.
userSettings userNetworkSettings(Clock& clock = systemClock());

}  // namespace zanto
