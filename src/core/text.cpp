#include "core/text.h"

namespace zanto {

bool visibleASCII(std::string_view s) {
  // Empty text does not count as visible; space (0x20) and DEL (0x7f) fall just outside the range.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    auto [r, len] = decodeUtf8(s.substr(i));
    // Length 1 tells a bad byte from a correctly encoded replacement character, which is longer
    // and is copied as it stands. Each bad byte gets a replacement of its own.
    if (r == kUtf8Invalid && len == 1)
      appendUtf8(out, kUtf8Invalid);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

// Unicode's control (Cc) and format (Cf) characters, line and paragraph
// separators (Zl, Zp), as of Unicode 15.
constexpr std::pair<char32_t, char32_t> kHiddenOnDesk[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool hiddenOnDesk(char32_t r) {
  for (auto [first, last] : kHiddenOnDesk)
    if (r >= first && r <= last) return true;
  return false;
}

}  // namespace

std::string deskText(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  for (std::size_t i = 0; i < outside.size();) {
    auto [r, len] = decodeUtf8(outside.substr(i));
    if (hiddenOnDesk(r))
      out += ' ';
    else if (r == kUtf8Invalid && len == 1)
      appendUtf8(out, kUtf8Invalid);
    else
      out.append(outside.substr(i, len));
    i += len;
  }
  return out;
}

// Collects the payload bits of the lead byte, then six from each continuation byte. For E2 82 AC:
// 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC with length 3. Empty input
// is the one case that returns length 0.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s) {
  if (s.empty()) return {kUtf8Invalid, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, and lead bytes
  // above F4 would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kUtf8Invalid, 1};
  }
  if (s.size() <= need) return {kUtf8Invalid, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kUtf8Invalid, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 would give 0, below the minimum 0x800), surrogates and values
  // beyond Unicode.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kUtf8Invalid, 1};
  return {r, need + 1};
}

void appendUtf8(std::string& out, char32_t r) {
  // Keeps the output valid UTF-8 whatever number is passed in.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kUtf8Invalid;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [r, len] = decodeUtf8(s.substr(start));
    if (!isUnicodeSpace(r) || (r == kUtf8Invalid && len == 1)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Walk back over trailing spaces, which are at most 3 bytes long.
  while (!s.empty()) {
    std::size_t back = 1;
    // Steps back over continuation bytes to the lead byte: for a trailing E3 80 80 (U+3000), back
    // ends at 3.
    while (back < s.size() && back < 4 &&
           (static_cast<unsigned char>(s[s.size() - back]) & 0xC0) == 0x80)
      ++back;
    auto [r, len] = decodeUtf8(s.substr(s.size() - back));
    // A length other than back means the tail is not one whole character, so trimming stops there.
    if (len != back || !isUnicodeSpace(r)) break;
    s.remove_suffix(back);
  }
  return s;
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

namespace {
// Maps a character to one chosen form of its case pair, for comparing only. It covers ASCII,
// Latin, basic Greek and Cyrillic ranges; other characters come back unchanged and so match only
// themselves.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == 0x212A) return 'k';     // Kelvin sign
  if (r == 0x017F) return 's';     // long s
  if (r == 0x2126) return 0x03C9;  // Ohm sign
  // 0xD7 is the multiplication sign; adding 0x20 would make it equal to the division sign.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  // Here capitals are even and their small letters the next odd number, so setting the low bit
  // folds both: 0x100 and 0x101 give 0x101. In the ranges that test (r & 1), capitals are the odd
  // ones.
  if (r >= 0x100 && r <= 0x137 && r != 0x130) return r | 1;
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return r | 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r & 1) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}
}  // namespace

// Compares character by character, each side advancing by its own length, so the three-byte Kelvin
// sign equals "k". All malformed bytes decode alike and therefore match one another.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, la] = decodeUtf8(a.substr(i));
    auto [rb, lb] = decodeUtf8(b.substr(j));
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

// A final newline adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives "a",
// "" and "b". A "\r" stays on its line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    auto nl = s.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(s);
      break;
    }
    lines.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// Resolves "." and ".." by text, without following links: "/a/./b/../c" becomes "/a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With nothing to remove it vanishes under "/", but is kept
      // in a relative path, so "../../a" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// The second part always lands below a non-empty first, even with a leading slash: "/a" and "/b"
// give "/a/b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in so that "/a" yields "/" rather than an empty path; cleanPath drops it
  // elsewhere, as "/a/b" gives "/a".
  return cleanPath(path.substr(0, slash + 1));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Gathers every difference without stopping at the first, so the time does not tell where the
  // texts differ; volatile keeps the compiler from cutting the loop short.
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {
std::string hexWith(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep c >> 4 within 0 to 15; a negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}
}  // namespace

std::string hexLower(std::string_view bytes) {
  return hexWith(bytes, "0123456789abcdef");
}
std::string hexUpper(std::string_view bytes) {
  return hexWith(bytes, "0123456789ABCDEF");
}

}  // namespace zanto
