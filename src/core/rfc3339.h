#pragma once
// RFC 3339 times ("2006-01-02T15:04:05Z", "…05.5+02:00"), as JSON carries them.
#include <chrono>
#include <optional>
#include <string_view>

namespace zanto {

// The instant, or nothing when the text is not an RFC 3339 date-time with
// an upper-case "T" and a "Z" or numeric offset.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace zanto
