#pragma once
// The dashboard token: a random secret of this user's agent that every
// dashboard request carries, in its address ("t") or in a header. Set once
// before the local server starts and only read afterwards.
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace zanto {

inline constexpr std::string_view kGUITokenHeader = "X-ZANTO-GUI-Token";
inline constexpr std::string_view kGUITokenFileName = "gui_token";
inline constexpr std::string_view kGUITokenRefusal = "ZANTO Sorvane GUI token refused\n";

// The stored file's content as a token: trimmed, lower-cased, exactly 64
// hexadecimal digits; nothing otherwise.
std::optional<std::string> parseStoredGUIToken(std::string_view content);

// The token kept at path, or a fresh one written there (mode 0600). A file
// that cannot be written leaves the fresh token valid all the same.
std::string loadOrCreateGUIToken(const std::string& path);

// Sets the process's token from the state directory (once; later calls keep
// it) and returns it. Without a state directory the token lives for this run.
std::string initializeGUIToken();

// The process's token; empty before initializeGUIToken.
const std::string& guiToken();

// Whether the request carries the token, in "t" or in the header.
bool guiAuthorized(const http::Request& r);

// True when authorised; otherwise the 403 refusal is written and the caller
// returns at once. Every dashboard handler but the icon calls it first.
bool guiRequire(http::ResponseWriter& w, const http::Request& r);

// The handler behind the token check, for registering dashboard routes.
http::Handler guiGuarded(http::Handler handler);

}  // namespace zanto
