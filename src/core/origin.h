#pragma once
// The one spelling of a web origin: the form in which origins are stored,
// compared and used in Keychain item names, so that the same server typed
// another way (host case, default port, trailing "/") is the same server.
#include <string>
#include <string_view>

namespace zanto {

// Blanks and trailing "/" removed; scheme and host in lower case; the
// default port (443 for https, 80 for http), an empty port and leading zeros
// of a port left out. Text that is not "scheme://host[:port]" comes back
// with only the blanks and trailing "/" removed.
std::string canonicalOrigin(std::string_view origin);

// Same origin once both are in their canonical spelling.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace zanto
