/*
 * Converts between the text of the settings file and a userSettings value. One line reader,
 * forEachSetting, feeds both parseUserSettings, which applies each recognised key over the
 * defaults, and serverURLAsWritten, which picks out the server address in its original spelling.
 * Bad lines never fail the parse: unknown keys are skipped, and numbers or addresses that do not
 * parse leave the earlier value. formatUserSettings writes the same keys back under a fixed
 * header, so other keys and hand-written comments are not carried over.
 */
#include "settings/settings_file.h"

#include <charconv>

#include "core/text.h"
#include "settings/server_url.h"

namespace zanto {
namespace {

// A decimal integer with an optional sign, nothing else.
bool parseDecimal(std::string_view v, std::int64_t& out) {
  // from_chars takes a "-" but not a "+", so the plus is removed here. The second test stops "+-5"
  // from then being read as -5.
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    if (v.starts_with('-')) return false;
  }
  if (v.empty()) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // Requires the whole text to be used, so "15s" fails, as does a number too large for 64 bits.
  return ec == std::errc() && end == v.data() + v.size();
}

bool isOneOf(std::string_view lowered, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (lowered == w) return true;
  return false;
}

// Expects the key already lower-cased and the value trimmed. When a key occurs twice, the later
// usable line wins.
void applyLine(userSettings& s, std::string_view key, std::string_view value) {
  const std::string lowered = toLowerAscii(value);
  if (key == "server_url") {
    if (auto origin = normalizeServerURL(value)) s.ServerURL = std::move(*origin);
  } else if (key == "server_url_mode") {
    s.ManualServerURL = value == "1" || isOneOf(lowered, {"manual", "user"});
  } else if (key == "network_enabled") {
    // On unless the value clearly says off: an empty or misspelt value leaves the network enabled.
    // dashboard_on_startup works the other way and needs a clear yes.
    s.NetworkEnabled = !(value == "0" || isOneOf(lowered, {"false", "off", "disabled"}));
  } else if (key == "network_offline_until_unix") {
    std::int64_t n;
    if (parseDecimal(value, n)) s.NetworkOfflineUntilUnix = n;
  } else if (key == "degraded_retry_seconds") {
    std::int64_t n;
    if (parseDecimal(value, n)) s.DegradedRetrySeconds = normalizeDegradedRetrySeconds(n);
  } else if (key == "startup_refresh_seconds") {
    std::int64_t n;
    if (parseDecimal(value, n)) s.StartupRefreshSeconds = clampStartupRefreshSeconds(n);
  } else if (key == "dashboard_on_startup") {
    s.DashboardOnStartup = value == "1" || isOneOf(lowered, {"true", "on", "enabled"});
  }
}

}  // namespace

// Accepts the listed steps and turns everything else into 30 rather than the nearest step: 45 and
// 299 both become 30. 0 is a valid choice and is kept.
int normalizeDegradedRetrySeconds(std::int64_t seconds) {
  switch (seconds) {
    case 0:
    case 15:
    case 30:
    case 60:
    case 120:
    case 300:
      return static_cast<int>(seconds);
    default:
      return 30;
  }
}

// Compares at 64 bits before narrowing, so a huge value becomes 60 instead of wrapping. 1 gives 3.
int clampStartupRefreshSeconds(std::int64_t seconds) {
  if (seconds < 3) return 3;
  if (seconds > 60) return 60;
  return static_cast<int>(seconds);
}

bool userSettingsTextReadable(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

namespace {

// Each "key=value" line: the key trimmed and lower-cased, the value trimmed.
template <class F>
void forEachSetting(std::string_view text, F&& apply) {
  std::size_t start = 0;
  // start == size is still a valid, empty last line, and size + 1 ends the loop. This way a final
  // line without a newline is read too.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimSpace(line);
    // Section headers are skipped like comments, so a key counts whichever section it stands in.
    if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
    // Splits at the first "=", so a value may contain more of them.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    apply(toLowerAscii(trimSpace(line.substr(0, eq))), trimSpace(line.substr(eq + 1)));
  }
}

}  // namespace

userSettings parseUserSettings(std::string_view text) {
  userSettings s;
  forEachSetting(text,
                 [&](const std::string& key, std::string_view value) { applyLine(s, key, value); });
  // Repeated after the lines so that the struct's defaults pass through the same limits; a value
  // already adjusted does not change again.
  s.DegradedRetrySeconds = normalizeDegradedRetrySeconds(s.DegradedRetrySeconds);
  s.StartupRefreshSeconds = clampStartupRefreshSeconds(s.StartupRefreshSeconds);
  return s;
}

// Returns an empty string when no server_url line passes the checks; otherwise the last one that
// does.
std::string serverURLAsWritten(std::string_view text) {
  std::string out;
  forEachSetting(text, [&](const std::string& key, std::string_view value) {
    if (key != "server_url") return;
    if (auto origin = serverOriginAsWritten(value)) out = std::move(*origin);
  });
  return out;
}

std::string formatUserSettings(const userSettings& s) {
  static constexpr std::string_view kHeader =
      "; ZANTO Sorvane local configuration\r\n"
      "; Editable from the Sorvane Configuration window.\r\n"
      "; If server_url_mode=manual, this URL overrides the server embedded in a downloaded "
      "build.\r\n"
      "; degraded_retry_seconds is used only while ZANTO is offline or no ZANTO KEY is "
      "detected.\r\n"
      "; startup_refresh_seconds controls the startup stabilization burst (minimum 3 "
      "seconds).\r\n"
      "; dashboard_on_startup controls whether the Dashboard window is shown for OS autostart "
      "launches.\r\n"
      "[ZANTO]\r\n";
  std::string out(kHeader);
  auto line = [&](std::string_view key, std::string_view value) {
    // Lines end in CRLF; forEachSetting strips the "\r" when reading back.
    out.append(key).append("=").append(value).append("\r\n");
  };
  line("server_url", s.ServerURL);
  // "auto" is simply a word applyLine does not take for manual, so it reads back as false.
  line("server_url_mode", s.ManualServerURL ? "manual" : "auto");
  line("network_enabled", s.NetworkEnabled ? "1" : "0");
  line("network_offline_until_unix", std::to_string(s.NetworkOfflineUntilUnix));
  line("degraded_retry_seconds", std::to_string(s.DegradedRetrySeconds));
  line("startup_refresh_seconds", std::to_string(s.StartupRefreshSeconds));
  line("dashboard_on_startup", s.DashboardOnStartup ? "1" : "0");
  return out;
}

}  // namespace zanto
