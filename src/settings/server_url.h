#pragma once
// The one rule for server origins, shared by the settings, the server
// configuration, pairing and address changes.
#include <string>
#include <string_view>

#include "core/error.h"

namespace zanto {

inline constexpr std::string_view kServerURLEmpty = "adresse ZANTO vide";
inline constexpr std::string_view kServerURLInvalid = "adresse ZANTO invalide";
inline constexpr std::string_view kServerURLNeedsHTTPS =
    "ZANTO Sorvane exige HTTPS (sauf localhost)";

// "scheme://host[:port]" of an https origin, or of an http one on
// 127.0.0.1 or localhost, in its canonical spelling (core/origin.h): the
// path, query and fragment dropped, the host in lower case and in ASCII
// ("xn--" labels for other letters), no default port.
Result<std::string> normalizeServerURL(std::string_view text);

// The same checks, with the host's case and the port kept as written: how
// earlier versions spelled an origin, and so named its Keychain items.
Result<std::string> serverOriginAsWritten(std::string_view text);

// Trimmed, with every trailing "/" removed: the form origins are compared in.
std::string trimOrigin(std::string_view origin);

// Same origin in its canonical spelling.
bool sameServerOrigin(std::string_view a, std::string_view b);

}  // namespace zanto
