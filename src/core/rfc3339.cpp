/*
 * Parses strictly from left to right: the fixed-width date and time first, then an optional
 * fraction, then the mandatory zone, and nothing may follow. The fields are then joined into one
 * UTC instant and clamped to what the clock can hold.
 */
#include "core/rfc3339.h"

#include <cstdint>

namespace zanto {
namespace {

// Succeeds only if all n characters are present and are digits; out is left untouched on failure.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t at, char c) {
  return at < s.size() && s[at] == c;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || !expect(s, 4, '-') || !digits(s, 5, 2, month) ||
      !expect(s, 7, '-') || !digits(s, 8, 2, day) || !expect(s, 10, 'T') ||
      !digits(s, 11, 2, hour) || !expect(s, 13, ':') || !digits(s, 14, 2, minute) ||
      !expect(s, 16, ':') || !digits(s, 17, 2, second))
    return std::nullopt;
  // A leap second written as 60 is refused too.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Catches what two digits alone allow, such as month 13 or 30 February.
  if (!date.ok()) return std::nullopt;

  // "2006-01-02T15:04:05" is 19 characters long, so this is the first one after the seconds.
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (expect(s, at, '.') || expect(s, at, ',')) {
    ++at;
    std::size_t start = at;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. From the tenth digit on
    // the scale is 0: further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      fraction += nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  seconds offset{0};
  if (expect(s, at, 'Z')) {
    ++at;
  } else if (expect(s, at, '+') || expect(s, at, '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || !expect(s, at + 3, ':') || !digits(s, at + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00.
  sys_seconds whole = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
  // The clock counts nanoseconds from 1970 in 64 bits (years 1678 to 2262):
  // a time past either end is that end, never a wrapped value.
  using clockPoint = system_clock::time_point;
  const auto last = time_point_cast<seconds>(clockPoint::max()) - seconds(1);
  const auto first = time_point_cast<seconds>(clockPoint::min()) + seconds(1);
  if (whole >= last) return clockPoint::max();
  if (whole <= first) return clockPoint::min();
  return time_point_cast<system_clock::duration>(whole + fraction);
}

}  // namespace zanto
