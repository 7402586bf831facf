#pragma once
#include <string_view>

namespace zanto {

inline constexpr std::string_view kAgentVersion = "1.6.42";
inline constexpr std::string_view kArchWord = "amd64";
inline constexpr std::string_view kLocalAPIHost = "127.0.0.1";
inline constexpr unsigned short kLocalAPIPort = 47960;
inline constexpr std::string_view kLocalAPIAddress = "127.0.0.1:47960";
inline constexpr std::string_view kDashboardAddressPrefix = "http://127.0.0.1:47960/gui?t=";
inline constexpr std::string_view kHealthAddress = "http://127.0.0.1:47960/v1/gui-health";
// Where a second launch asks the running agent for a dashboard ticket, with
// the dashboard token in this header.
inline constexpr std::string_view kDashboardTicketAddress = "http://127.0.0.1:47960/v1/gui-ticket";
inline constexpr std::string_view kGUITokenHeader = "X-ZANTO-GUI-Token";
inline constexpr std::string_view kProductName = "ZANTO Sorvane";

}  // namespace zanto
