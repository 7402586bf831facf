#pragma once
// The one spelling of a web origin: the form in which origins are stored,
// compared and used in Keychain item names, so that the same server typed
// another way (host case, default port, trailing "/") is the same server.
#include <string>
#include <string_view>

namespace zanto {

// Blanks and trailing "/" removed; scheme and host in lower case, a host with
// letters beyond ASCII in its ASCII form (asciiHost); the default port (443
// for https, 80 for http), an empty port and leading zeros of a port left
// out. Text that is not "scheme://host[:port]", or whose host has no ASCII
// form, comes back with only the blanks and trailing "/" removed.
std::string canonicalOrigin(std::string_view origin);

// The host name as the agent contacts it and shows it: ASCII as it is; a
// name with other letters in its IDNA form ("xn--" labels, UTS #46
// non-transitional, else transitional: as the HTTP client converts it), so
// that a look-alike letter cannot pass for another. Empty when IDNA refuses
// the name (a control or bidirectional character, a symbol).
std::string asciiHost(std::string_view host);

// Same origin once both are in their canonical spelling.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace zanto
