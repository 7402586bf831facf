#pragma once
// The user's settings file in the state directory: read afresh on every
// call, written whole. Every saver holds the settings lock from its read to
// its write, so that two savers of different fields cannot undo each other.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/settings_file.h"

namespace zanto {

inline constexpr std::string_view kSettingsNoOrigin = "adresse ZANTO non configurée";

// What a saver stored, after normalisation, and whether the write worked.
template <class T>
struct SavedSetting {
  T value{};
  Status status;
};

std::string userSettingsPath();

// Never fails: a missing or unreadable file gives the defaults.
userSettings loadUserServerSettings();

// Writes the whole file; refuses, leaving the file as it was, when the
// origin does not pass normalizeServerURL. Periods are normalised first.
Status writeUserServerSettings(std::string_view serverURL, bool manualServerURL,
                               bool networkEnabled, std::int64_t networkOfflineUntilUnix,
                               std::int64_t degradedRetrySeconds,
                               std::int64_t startupRefreshSeconds, bool dashboardOnStartup);

// The origin and its mode; every other setting as loaded.
Status saveUserServerSettings(std::string_view serverURL, bool manualServerURL);

SavedSetting<int> saveUserDegradedRetrySeconds(std::int64_t seconds);
SavedSetting<int> saveUserStartupRefreshSeconds(std::int64_t seconds);
SavedSetting<bool> saveUserDashboardOnStartup(bool enabled);

// The origin a saver writes: the file's own, else the bridge's (empty when
// neither is known).
std::string settingsOriginOrBridge(const userSettings& loaded);

// Writes a whole record (the origin normalised on the way). A caller that
// read the record it changes holds the settings lock across both.
Status writeUserSettingsRecord(const userSettings& s);

// Held from a read of the file to the write that follows. Taken after the
// network-mode lock; under it only the bridge state's lock is taken (to read
// its origin).
std::unique_lock<std::mutex> lockUserSettings();

}  // namespace zanto
