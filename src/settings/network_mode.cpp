#include "settings/network_mode.h"

#include <mutex>

#include "core/change_signal.h"
#include "core/log.h"
#include "core/text.h"
#include "inventory/observer.h"
#include "settings/user_settings.h"

namespace zanto {
namespace {

std::mutex& networkModeLock() {
  static std::mutex m;
  return m;
}

// The end of a period that ran out but could not be written back (no origin
// known, or a failed write): the file still says offline, so every later
// call finds it expired again. It is announced once, not once per call.
std::int64_t& announcedUnwrittenEnd() {
  static std::int64_t end = 0;
  return end;
}

}  // namespace

NetworkModeSaved saveUserNetworkEnabled(bool enabled, std::int64_t durationMinutes, Clock& clock) {
  std::lock_guard guard(networkModeLock());
  auto held = lockUserSettings();
  userSettings s = loadUserServerSettings();
  std::int64_t until = 0;
  if (!enabled) {
    if (durationMinutes < 1) durationMinutes = kOfflineDefaultMinutes;
    if (durationMinutes > kOfflineMaxMinutes) durationMinutes = kOfflineMaxMinutes;
    until = clock.unixSeconds() + durationMinutes * 60;
  }
  std::string origin = settingsOriginOrBridge(s);
  if (trimSpace(origin).empty()) return {enabled, until, fail(std::string(kNetworkModeNoOrigin))};
  s.ServerURL = std::move(origin);
  s.NetworkEnabled = enabled;
  s.NetworkOfflineUntilUnix = until;
  return {enabled, until, writeUserSettingsRecord(s)};
}

userSettings userNetworkSettings(Clock& clock) {
  std::lock_guard guard(networkModeLock());
  auto held = lockUserSettings();
  userSettings s = loadUserServerSettings();
  const bool expired = !s.NetworkEnabled && s.NetworkOfflineUntilUnix >= 1 &&
                       clock.unixSeconds() >= s.NetworkOfflineUntilUnix;
  if (!expired) return s;

  const std::int64_t end = s.NetworkOfflineUntilUnix;
  s.ServerURL = settingsOriginOrBridge(s);
  s.NetworkEnabled = true;
  s.NetworkOfflineUntilUnix = 0;
  const bool written = !trimSpace(s.ServerURL).empty() && writeUserSettingsRecord(s).has_value();
  held.unlock();
  std::int64_t& announced = announcedUnwrittenEnd();
  const bool alreadyAnnounced = !written && announced == end;
  announced = written ? 0 : end;
  if (alreadyAnnounced) return s;
  logf("NETWORK MODE AUTO ONLINE AFTER MANUAL TIMER");
  notifyKeyEvent("ZANTO Sorvane",
                 "Durée Hors ligne terminée. Reconnexion automatique au Centre ZANTO.");
  notifyGUIInventoryChange();
  return s;
}

}  // namespace zanto
