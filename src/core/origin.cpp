#include "core/origin.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "core/text.h"

namespace zanto {
namespace {

bool schemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string idnaForm(const std::string& host, int flags) {
  char* converted = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &converted, flags) != IDN2_OK) return {};
  std::unique_ptr<char, decltype(&std::free)> owned(converted, std::free);
  return converted;
}

}  // namespace

std::string asciiHost(std::string_view host) {
  if (isASCII(host)) return std::string(host);
  const std::string name(host);
  if (name.find('\0') != std::string::npos) return {};
  std::string ascii = idnaForm(name, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (ascii.empty()) ascii = idnaForm(name, IDN2_TRANSITIONAL);
  return isASCII(ascii) ? ascii : std::string();
}

std::string canonicalOrigin(std::string_view origin) {
  std::string_view s = trimRight(trimSpace(origin), "/");
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(s);
  const std::string_view scheme = s.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (!schemeChar(scheme[i], i == 0)) return std::string(s);
  const std::string_view authority = s.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos)
    return std::string(s);

  // The port follows the last ":" outside an IPv6 literal's brackets.
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
    if (!allDigits(port)) return std::string(s);
  }
  if (host.empty()) return std::string(s);
  const std::string ascii = asciiHost(host);
  if (ascii.empty()) return std::string(s);

  const std::string lowScheme = toLowerAscii(scheme);
  std::string out = lowScheme + "://" + toLowerAscii(ascii);
  if (hasPort) {
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    const bool defaultPort =
        (lowScheme == "https" && port == "443") || (lowScheme == "http" && port == "80");
    if (!port.empty() && !defaultPort) out.append(":").append(port);
  }
  return out;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  return canonicalOrigin(a) == canonicalOrigin(b);
}

}  // namespace zanto
