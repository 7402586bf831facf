#pragma once
// The dashboard's actions that need a secret or the ZANTO server: trusting a
// key with its PIN, the preferred key, key bindings, a ticket recharge, the
// approvals history and its purge. Each handler checks the dashboard token
// first; all but the history answer only POST.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "http/http_server.h"

namespace zanto {

inline constexpr std::size_t kGUIActionBodyLimit = 65536;
inline constexpr std::chrono::seconds kTicketRequestTimeout{12};
inline constexpr std::chrono::seconds kApprovalHistoryTimeout{12};
inline constexpr std::chrono::seconds kApprovalPurgeTimeout{15};

inline constexpr std::string_view kPurgeConfirmation = "PURGER APPROBATIONS";
inline constexpr std::string_view kGUINotPaired = "ZANTO Sorvane n'est pas appairé";

void handleGUITrustKey(http::ResponseWriter& w, const http::Request& r);
void handleGUIPreferredKey(http::ResponseWriter& w, const http::Request& r);
void handleGUIBinding(http::ResponseWriter& w, const http::Request& r);
void handleGUITicketRequest(http::ResponseWriter& w, const http::Request& r);
void handleGUIApprovalHistory(http::ResponseWriter& w, const http::Request& r);
void handleGUIApprovalPurge(http::ResponseWriter& w, const http::Request& r);

// The connection test's retry: retryNow ends the poll loop's spaced-out
// pause after a long outage, so its next attempt follows at once. Answers at
// once; the page learns the outcome from the change events.
http::Handler guiServerRetryHandler(std::function<void()> retryNow);

}  // namespace zanto
