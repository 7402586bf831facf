#include "settings/server_url.h"

#include "core/origin.h"
#include "core/text.h"

namespace zanto {
namespace {

// Explicit ASCII ranges keep the result independent of the locale and accept negative char values.
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scheme before the first ":", or empty when the text has none.
// Fails when the text begins with ":".
bool splitScheme(std::string_view s, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = toLowerAscii(s.substr(0, i));
      rest = s.substr(i + 1);
      return true;
    }
    break;
  }
  rest = s;
  return true;
}

// Every "%" must start a two-digit escape.
bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The bounds test comes first so that a "%" among the last two characters is refused without
    // reading past the end.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Takes the colon along with the digits; no port at all and a lone ":" both pass.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// "%" is not in the list, so a host name with an escape is refused even though escapesValid
// accepted it.
bool hostNameChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalised names
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Splits "host[:port]" and checks both; hostName is without brackets.
bool parseHostPort(std::string_view hostPort, std::string& hostName) {
  // For "[::1]:8443" the literal is "::1" and the port part ":8443". The brackets are what
  // separate the address's own colons from the port's.
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = hostPort.substr(1, close - 1);
    if (literal.empty()) return false;
    for (char c : literal)
      if (!isHex(c) && c != ':' && c != '.') return false;
    if (!validPort(hostPort.substr(close + 1))) return false;
    hostName = std::string(literal);
    return true;
  }
  std::string_view name = hostPort;
  // Splitting at the last colon leaves any earlier one in the name, where hostNameChar refuses it:
  // "a:b:80" fails.
  if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(hostPort.substr(colon))) return false;
    name = hostPort.substr(0, colon);
  }
  for (char c : name)
    if (!hostNameChar(c)) return false;
  // The name may be empty here, as for ":443"; the caller rejects that.
  hostName = std::string(name);
  return true;
}

// Blanks (Unicode ones included) have no place in a server's address; one at
// the end of the origin would also be lost when the settings file is read
// back.
bool holdsBlank(std::string_view s) {
  // Advances by decoded characters, so a blank of several bytes is recognised as one; invalid
  // sequences are not counted as blanks.
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeUtf8(s.substr(i));
    if (r != kUtf8Invalid && isUnicodeSpace(r)) return true;
    i += len;
  }
  return false;
}

}  // namespace

Result<std::string> serverOriginAsWritten(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return fail(std::string(kServerURLEmpty));
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail(std::string(kServerURLInvalid));
  }
  if (!escapesValid(s)) return fail(std::string(kServerURLInvalid));

  std::string_view beforeFragment = s.substr(0, s.find('#'));
  std::string_view beforeQuery = beforeFragment.substr(0, beforeFragment.find('?'));
  std::string scheme;
  std::string_view rest;
  if (!splitScheme(beforeQuery, scheme, rest)) return fail(std::string(kServerURLInvalid));
  // Only "//" introduces an authority; without a scheme "///" is a path.
  if (!rest.starts_with("//") || (scheme.empty() && rest.starts_with("///")))
    return fail(std::string(kServerURLInvalid));
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos || holdsBlank(authority))
    return fail(std::string(kServerURLInvalid));
  std::string hostName;
  if (!parseHostPort(authority, hostName) || hostName.empty())
    return fail(std::string(kServerURLInvalid));
  // A name IDNA refuses has no form the agent could contact or show.
  if (asciiHost(hostName).empty()) return fail(std::string(kServerURLInvalid));

  if (scheme == "http") {
    // Host names carry no case: LOCALHOST is localhost.
    const std::string host = toLowerAscii(hostName);
    if (host != "127.0.0.1" && host != "localhost") return fail(std::string(kServerURLNeedsHTTPS));
  } else if (scheme != "https") {
    return fail(std::string(kServerURLNeedsHTTPS));
  }
  std::string out = scheme + "://" + std::string(authority);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

Result<std::string> normalizeServerURL(std::string_view text) {
  auto written = serverOriginAsWritten(text);
  if (!written) return written;
  return canonicalOrigin(*written);
}

std::string trimOrigin(std::string_view origin) {
  std::string_view s = trimSpace(origin);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool sameServerOrigin(std::string_view a, std::string_view b) {
  return sameOrigin(a, b);
}

}  // namespace zanto
