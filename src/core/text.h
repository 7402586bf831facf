#pragma once
// Small text helpers shared by every subsystem.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanto {

inline constexpr char32_t kUtf8Invalid = 0xFFFD;

// Decodes one code point; an invalid sequence yields (kUtf8Invalid, 1).
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s);
void appendUtf8(std::string& out, char32_t r);
bool isUnicodeSpace(char32_t r);

// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
std::string_view trimRight(std::string_view s, std::string_view chars);
std::string toLowerAscii(std::string_view s);
bool containsText(std::string_view haystack, std::string_view needle);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Case-insensitive comparison under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);
// Not empty, and every byte a visible ASCII character (0x21 to 0x7E): what
// may travel in a header or an item name without changing its meaning.
bool visibleASCII(std::string_view s);
// Invalid UTF-8 sequences replaced by U+FFFD, one for each byte.
std::string repairUtf8(std::string_view s);
// Text that came from outside (a server, a web page, a file or folder name)
// as a dialog or a notification may show it: every control character,
// format character (bidirectional controls among them) and line or paragraph
// separator becomes a blank, so it can neither add lines to the agent's own
// text around it nor turn it round; invalid UTF-8 becomes U+FFFD.
std::string deskText(std::string_view outside);
// Splits on line feeds; a trailing line feed gives no empty last line.
std::vector<std::string_view> splitLines(std::string_view s);

// Lexical path cleaning: repeated separators and "." removed, ".." resolved,
// no trailing separator; an empty path becomes ".".
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);

// Compares in time independent of where the first difference is.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string hexLower(std::string_view bytes);
std::string hexUpper(std::string_view bytes);

}  // namespace zanto
