#pragma once
// The paired web page's trust and signing routes.
#include "http/http_server.h"

namespace zanto {

inline constexpr std::size_t kTrustBodyLimit = 16384;
inline constexpr std::size_t kUntrustBodyLimit = 4096;
inline constexpr std::size_t kSignBodyLimit = 65536;

void handleTrust(http::ResponseWriter& w, const http::Request& r);
void handleUntrust(http::ResponseWriter& w, const http::Request& r);
void handleSign(http::ResponseWriter& w, const http::Request& r);

}  // namespace zanto
