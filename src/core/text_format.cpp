#include "core/text_format.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "core/text.h"

namespace zanto {
namespace {

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0x9f) return false;  // C1 controls
  if (r == 0xa0 || r == 0xad) return false;  // no-break space, soft hyphen
  if (r >= 0xd800 && r <= 0xdfff) return false;
  // Format characters and separators other than the ASCII blank.
  if (r == 0x061c || r == 0x180e || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff || r == 0x1680 ||
      (r >= 0xfff9 && r <= 0xfffb) || (r >= 0x600 && r <= 0x605) || r == 0x6dd || r == 0x70f ||
      r == 0x8e2 || r == 0x110bd || r == 0x110cd || (r >= 0x1bca0 && r <= 0x1bca3) ||
      (r >= 0x1d173 && r <= 0x1d17a) || r == 0xe0001 || (r >= 0xe0020 && r <= 0xe007f))
    return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xf0000) return false;                // supplementary private use
  if ((r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef)) return false;  // noncharacters
  return r <= 0x10ffff;
}

void appendHex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (i * 4)) & 0xf]);
}

struct Directive {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

void pad(std::string& out, std::string_view body, const Directive& directive, bool numeric) {
  int fill = directive.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out.append(body);
    return;
  }
  if (directive.minus) {
    out.append(body);
    out.append(static_cast<std::size_t>(fill), ' ');
  } else if (directive.zero && numeric) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(static_cast<std::size_t>(fill), '0');
    out.append(body.substr(sign));
  } else {
    out.append(static_cast<std::size_t>(fill), ' ');
    out.append(body);
  }
}

std::string plainValue(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Text:
      return std::string(a.text());
    case FmtArg::Kind::Int:
      return std::to_string(a.intValue());
    case FmtArg::Kind::Uint:
      return std::to_string(a.uintValue());
    case FmtArg::Kind::Bool:
      return a.intValue() ? "true" : "false";
    case FmtArg::Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.floatValue());
      return buf;
    }
  }
  return {};
}

std::string hexValue(const FmtArg& a) {
  std::string out;
  switch (a.kind()) {
    case FmtArg::Kind::Text:
      for (unsigned char c : a.text()) appendHex(out, c, 2);
      return out;
    case FmtArg::Kind::Int: {
      std::int64_t v = a.intValue();
      std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%" PRIx64, mag);
      return (v < 0 ? "-" : "") + std::string(buf);
    }
    case FmtArg::Kind::Uint:
    case FmtArg::Kind::Bool: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%" PRIx64,
                    a.kind() == FmtArg::Kind::Uint ? a.uintValue()
                                                   : static_cast<std::uint64_t>(a.intValue()));
      return buf;
    }
    case FmtArg::Kind::Float:
      return plainValue(a);
  }
  return out;
}

}  // namespace

namespace {

// Appends text with its non-printable characters escaped; with `quoted`,
// double quotes and backslashes too.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than a quote or a backslash stays as it is: a
    // run of it is copied whole.
    std::size_t plain = i;
    while (plain < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    auto [r, len] = decodeUtf8(text.substr(i));
    if (len == 1 && r == kUtf8Invalid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(r)) {
          out.append(text.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

namespace {

// What plainValue gives, appended without a string of its own.
void appendPlain(std::string& out, const FmtArg& a) {
  char digits[24];
  switch (a.kind()) {
    case FmtArg::Kind::Text:
      out.append(a.text());
      return;
    case FmtArg::Kind::Int:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, a.intValue()).ptr);
      return;
    case FmtArg::Kind::Uint:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, a.uintValue()).ptr);
      return;
    case FmtArg::Kind::Bool:
      out.append(a.intValue() ? "true" : "false");
      return;
    case FmtArg::Kind::Float:
      out.append(plainValue(a));
      return;
  }
}

}  // namespace

std::string formatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  appendFormatted(out, format, args);
  return out;
}

void appendFormatted(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      // The text up to the next verb, in one piece.
      const std::size_t verb = std::min(format.find('%', i), format.size());
      out.append(format.substr(i, verb - i));
      i = verb - 1;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive directive;
    std::size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-')
        directive.minus = true;
      else if (f == '+')
        directive.plus = true;
      else if (f == '0')
        directive.zero = true;
      else if (f == ' ')
        directive.space = true;
      else if (f == '#')
        directive.sharp = true;
      else
        break;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      directive.width = (directive.width < 0 ? 0 : directive.width) * 10 + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      directive.precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        directive.precision = directive.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    // Without a width or a sign there is nothing to pad: the value goes
    // straight into the line.
    if (directive.width < 0 && !directive.plus) {
      if (verb == 's' || verb == 'v' || verb == 'w' || verb == 't' || verb == 'd') {
        appendPlain(out, a);
        continue;
      }
      if (verb == 'q' && a.kind() == FmtArg::Kind::Text) {
        out.push_back('"');
        appendEscaped(out, a.text(), true);
        out.push_back('"');
        continue;
      }
    }
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
      case 't':
        pad(out, plainValue(a), directive, false);
        break;
      case 'q':
        pad(out, a.kind() == FmtArg::Kind::Text ? quote(a.text()) : plainValue(a), directive,
            false);
        break;
      case 'd': {
        std::string body = plainValue(a);
        if (directive.plus && !body.empty() && body[0] != '-') body.insert(0, "+");
        pad(out, body, directive, true);
        break;
      }
      case 'x':
        pad(out, hexValue(a), directive, a.kind() != FmtArg::Kind::Text);
        break;
      case 'f': {
        double v = a.kind() == FmtArg::Kind::Float  ? a.floatValue()
                   : a.kind() == FmtArg::Kind::Int  ? static_cast<double>(a.intValue())
                   : a.kind() == FmtArg::Kind::Uint ? static_cast<double>(a.uintValue())
                                                    : 0.0;
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", directive.precision < 0 ? 6 : directive.precision,
                      v);
        pad(out, buf, directive, true);
        break;
      }
      default:
        out += "%!";
        out.push_back(verb);
        out += "(" + plainValue(a) + ")";
    }
  }
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  auto fraction = [](std::uint64_t v, int digits, std::string& tail) {
    // v holds `digits` decimal places; trailing zeros are dropped.
    std::string frac;
    bool printed = false;
    for (int k = 0; k < digits; ++k) {
      int digit = static_cast<int>(v % 10);
      v /= 10;
      if (digit != 0 || printed) {
        frac.insert(frac.begin(), static_cast<char>('0' + digit));
        printed = true;
      }
    }
    if (printed) tail = "." + frac;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps a whole part.
    std::string tail;
    const char* unit;
    std::uint64_t whole;
    if (u < 1000) {
      unit = "ns";
      whole = u;
    } else if (u < 1000000) {
      unit = "\xC2\xB5s";
      whole = fraction(u, 3, tail);
    } else {
      unit = "ms";
      whole = fraction(u, 6, tail);
    }
    out = std::to_string(whole) + tail + unit;
  } else {
    std::string tail;
    std::uint64_t secs = fraction(u, 9, tail);
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    out = std::to_string(s) + tail + "s";
    if (secs >= 60) out = std::to_string(m) + "m" + out;
    if (secs >= 3600) out = std::to_string(h) + "h" + out;
  }
  return neg ? "-" + out : out;
}

std::string formatDurationMillis(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::int64_t ms = (ns >= 0 ? ns + 500000 : ns - 500000) / 1000000;
  return formatDuration(std::chrono::milliseconds(ms));
}

}  // namespace zanto
