#pragma once
// printf-style formatting with the verbs the agent's log and messages use:
// %s %d %v %t %x %w %q %% plus width and precision (%.1f, %02d).
// %q writes a text in double quotes with backslash escapes.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace zanto {

class FmtArg {
 public:
  enum class Kind { Text, Int, Uint, Bool, Float };

  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  FmtArg(const Error& e) : kind_(Kind::Text), text_(e.message) {}
  FmtArg(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  FmtArg(double d) : kind_(Kind::Float), float_(d) {}
  FmtArg(float d) : kind_(Kind::Float), float_(d) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) FmtArg(I i)
      : kind_(Kind::Int), int_(static_cast<std::int64_t>(i)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) FmtArg(I i)
      : kind_(Kind::Uint), uint_(static_cast<std::uint64_t>(i)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t intValue() const { return int_; }
  std::uint64_t uintValue() const { return uint_; }
  double floatValue() const { return float_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
};

namespace detail {
// Called only when a format is wrong; not constexpr, so the compiler names
// it in the error of the format that reached it.
void formatHasMoreVerbsThanValues();
void formatHasFewerVerbsThanValues();
void formatHasAnUnknownVerb();
void formatEndsInsideAVerb();

// The number of values the format takes; a format the formatter would
// print a "%!" for does not compile.
consteval std::size_t countFormatVerbs(std::string_view format) {
  std::size_t verbs = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("-+0 #").find(format[j]) != std::string_view::npos)
      ++j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    }
    if (j >= format.size()) formatEndsInsideAVerb();
    if (format[j] != '%') {
      if (std::string_view("svwtqdxf").find(format[j]) == std::string_view::npos)
        formatHasAnUnknownVerb();
      ++verbs;
    }
    i = j;
  }
  return verbs;
}

}  // namespace detail

// A format string checked when the program is built: its verbs are known
// ones and there are exactly as many as the values given with it.
template <class... A>
class CheckedFormat {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval CheckedFormat(const S& format) : text_(format) {
    const std::size_t verbs = detail::countFormatVerbs(text_);
    if (verbs > sizeof...(A)) detail::formatHasMoreVerbsThanValues();
    if (verbs < sizeof...(A)) detail::formatHasFewerVerbsThanValues();
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The values' types are taken from the values, never from the format.
template <class... A>
using Format = CheckedFormat<std::type_identity_t<A>...>;

// Formats a text known only at run time; a wrong verb shows as "%!".
std::string formatArgs(std::string_view format, std::span<const FmtArg> args);

// The same, appended to out.
void appendFormatted(std::string& out, std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string sprintf(Format<A...> format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return formatArgs(format.text(), std::span<const FmtArg>(list, sizeof...(A)));
}

// Double-quoted literal with backslash escapes; printable Unicode stays as
// it is, control and format characters and invalid UTF-8 are escaped.
std::string quote(std::string_view text);

// The text with control and format characters and invalid UTF-8 escaped as
// quote() escapes them, but without quotes around it and with double quotes
// and backslashes left as they are: a log line stays one line.
std::string escapeControls(std::string_view text);

// 0s, 3ms, 1.25s, 2m0s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);

// The duration rounded to the nearest millisecond, then formatted.
std::string formatDurationMillis(std::chrono::nanoseconds d);

}  // namespace zanto
