// The settings file and server origins come from a file users edit by hand:
// any text must load as a record whose periods are in range, and whatever
// the loader accepts must survive a write and a new load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/server_url.h"
#include "settings/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zanto::userSettings s = zanto::parseUserSettings(text);
  if (s.StartupRefreshSeconds < 3 || s.StartupRefreshSeconds > 60) std::abort();
  if (zanto::normalizeDegradedRetrySeconds(s.DegradedRetrySeconds) != s.DegradedRetrySeconds)
    std::abort();
  if (zanto::parseUserSettings(zanto::formatUserSettings(s)) != s) std::abort();
  if (auto origin = zanto::normalizeServerURL(text)) {
    auto again = zanto::normalizeServerURL(*origin);
    if (!again || *again != *origin) std::abort();
  }
  return 0;
}
