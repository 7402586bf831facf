#pragma once
#include <string_view>

namespace zanto {

// Defined once, out of line: the program holds its version in one place,
// so that a copy of it can be made another version of itself (the tests of a
// takeover by a newer version do that).
extern const std::string_view kAgentVersion;
inline constexpr std::string_view kArchWord = "amd64";
inline constexpr std::string_view kLocalAPIHost = "127.0.0.1";
inline constexpr unsigned short kLocalAPIPort = 47960;
inline constexpr std::string_view kLocalAPIAddress = "127.0.0.1:47960";
inline constexpr std::string_view kDashboardAddressPrefix = "http://127.0.0.1:47960/gui?t=";
inline constexpr std::string_view kHealthAddress = "http://127.0.0.1:47960/v1/gui-health";
inline constexpr std::string_view kGUITokenHeader = "X-ZANTO-GUI-Token";
inline constexpr std::string_view kProductName = "ZANTO Sorvane";

}  // namespace zanto
