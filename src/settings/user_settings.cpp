/*
 * Reads and rewrites the settings file as one record: a saver loads every field, replaces its own
 * and writes the lot back. The single-value savers share saveOne, saveUserServerSettings takes the
 * same steps itself, and each ends in writeUserSettingsRecord, which normalises before writing.
 * The savers take the lock, while the load and the record write do not: the mutex is not
 * recursive, so locking again inside them would hang the saver that called them.
 */
#include "settings/user_settings.h"

#include <functional>

#include "core/bridge_state.h"
#include "core/durable_file.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "settings/server_url.h"

namespace zanto {
namespace {

// The single-value savers: the new value with every other field as loaded,
// under the file's origin or, failing that, the bridge's.
template <class T>
SavedSetting<T> saveOne(T value, const std::function<void(userSettings&)>& set) {
  // Lives until the return, so the write below is still under the lock.
  auto held = lockUserSettings();
  userSettings s = loadUserServerSettings();
  std::string origin = settingsOriginOrBridge(s);
  // The record write would refuse a blank origin anyway; stopping here gives the caller the
  // specific message. The value is returned even so, beside a failed status.
  if (trimSpace(origin).empty()) return {value, fail(std::string(kSettingsNoOrigin))};
  // With no origin in the file, saving a period or a flag also stores the bridge's origin there.
  s.ServerURL = std::move(origin);
  set(s);
  return {value, writeUserSettingsRecord(s)};
}

}  // namespace

std::unique_lock<std::mutex> lockUserSettings() {
  static std::mutex m;
  return std::unique_lock(m);
}

std::string userSettingsPath() {
  return statePath(kSettingsFileName);
}

userSettings loadUserServerSettings() {
  auto text = readWholeFile(userSettingsPath());
  if (!text) return userSettings{};
  return parseUserSettings(*text);
}

Status writeUserSettingsRecord(const userSettings& s) {
  if (auto made = ensureStateRoot(); !made) return made;
  auto origin = normalizeServerURL(s.ServerURL);
  if (!origin) return fail(origin.error());
  userSettings out = s;
  out.ServerURL = std::move(*origin);
  // A caller may have filled the record by hand, so both periods are brought into range again
  // here: a retry of 45 is written as 30, a refresh of 1 as 3.
  out.DegradedRetrySeconds = normalizeDegradedRetrySeconds(s.DegradedRetrySeconds);
  out.StartupRefreshSeconds = clampStartupRefreshSeconds(s.StartupRefreshSeconds);
  return writeFileDurably(userSettingsPath(), formatUserSettings(out), 0600);
}

Status writeUserServerSettings(std::string_view serverURL, bool manualServerURL,
                               bool networkEnabled, std::int64_t networkOfflineUntilUnix,
                               std::int64_t degradedRetrySeconds,
                               std::int64_t startupRefreshSeconds, bool dashboardOnStartup) {
  userSettings s;
  s.ServerURL = std::string(serverURL);
  s.ManualServerURL = manualServerURL;
  s.NetworkEnabled = networkEnabled;
  s.NetworkOfflineUntilUnix = networkOfflineUntilUnix;
  // The parameters are 64-bit and the fields are int, so the range is applied before the value
  // narrows.
  s.DegradedRetrySeconds = normalizeDegradedRetrySeconds(degradedRetrySeconds);
  s.StartupRefreshSeconds = clampStartupRefreshSeconds(startupRefreshSeconds);
  s.DashboardOnStartup = dashboardOnStartup;
  // Nothing is read here, but without the lock this write could land between another saver's read
  // and write and be undone.
  auto held = lockUserSettings();
  return writeUserSettingsRecord(s);
}

std::string settingsOriginOrBridge(const userSettings& loaded) {
  if (!trimSpace(loaded.ServerURL).empty()) return loaded.ServerURL;
  return bridgeOrigin();
}

Status saveUserServerSettings(std::string_view serverURL, bool manualServerURL) {
  auto held = lockUserSettings();
  userSettings s = loadUserServerSettings();
  auto origin = normalizeServerURL(serverURL);
  if (!origin) return fail(origin.error());
  s.ServerURL = std::move(*origin);
  s.ManualServerURL = manualServerURL;
  return writeUserSettingsRecord(s);
}

SavedSetting<int> saveUserDegradedRetrySeconds(std::int64_t seconds) {
  int value = normalizeDegradedRetrySeconds(seconds);
  return saveOne<int>(value, [&](userSettings& s) { s.DegradedRetrySeconds = value; });
}

SavedSetting<int> saveUserStartupRefreshSeconds(std::int64_t seconds) {
  int value = clampStartupRefreshSeconds(seconds);
  return saveOne<int>(value, [&](userSettings& s) { s.StartupRefreshSeconds = value; });
}

SavedSetting<bool> saveUserDashboardOnStartup(bool enabled) {
  return saveOne<bool>(enabled, [&](userSettings& s) { s.DashboardOnStartup = enabled; });
}

}  // namespace zanto
