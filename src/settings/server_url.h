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
// 127.0.0.1 or localhost; the path, query and fragment are dropped and the
// host keeps its case.
Result<std::string> normalizeServerURL(std::string_view text);

// Trimmed, with every trailing "/" removed: the form origins are compared in.
std::string trimOrigin(std::string_view origin);

// Same origin after trimOrigin, without regard to case.
bool sameServerOrigin(std::string_view a, std::string_view b);

}  // namespace zanto
