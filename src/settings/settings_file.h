#pragma once
// The settings file's text: what a load makes of it and what a write puts
// in it. Pure functions over text, so every rule is tested and fuzzed here.
#include <cstdint>
#include <string>
#include <string_view>

namespace zanto {

struct userSettings {
  std::string ServerURL;  // normalised origin, empty when none or invalid
  bool ManualServerURL = false;
  bool NetworkEnabled = true;
  std::int64_t NetworkOfflineUntilUnix = 0;  // 0: no timer
  int DegradedRetrySeconds = 30;             // 0, 15, 30, 60, 120 or 300
  int StartupRefreshSeconds = 3;             // 3 to 60
  bool DashboardOnStartup = false;

  bool operator==(const userSettings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "zanto_sorvane.ini";

// One of 0, 15, 30, 60, 120, 300; anything else becomes 30.
int normalizeDegradedRetrySeconds(std::int64_t seconds);
// Held within 3 to 60.
int clampStartupRefreshSeconds(std::int64_t seconds);

// Bad lines and values are skipped; the defaults fill the gaps.
userSettings parseUserSettings(std::string_view text);

// The file's last valid server_url as earlier versions read it, host case
// and port as written (empty when none): the spelling their Keychain items
// may be named after.
std::string serverURLAsWritten(std::string_view text);

// Whether the text can be a settings file at all. Bad lines are not enough
// to refuse it (they are skipped), but a NUL byte never stands in a text
// file: it is what a write cut short by a power cut leaves, blocks of zeros.
bool userSettingsTextReadable(std::string_view text);

// The file as the agent writes it: fourteen lines ended by CR LF. The
// origin is written as given; the caller has normalised it.
std::string formatUserSettings(const userSettings& s);

}  // namespace zanto
