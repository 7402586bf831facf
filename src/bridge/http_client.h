#pragma once
// One HTTP exchange on a connection of its own (libcurl): proxies from the
// environment as users set them (https_proxy, HTTPS_PROXY, no_proxy...),
// never for a loopback host; certificates always verified against the
// platform's trust; redirects not followed; the reply body read up to a
// limit and the rest left unread.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel_fault.h"
#include "core/error.h"

namespace zanto {

struct HttpCall {
  std::string method;  // "POST", "HEAD" or "GET"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  std::chrono::milliseconds timeout{0};         // the whole exchange
  std::chrono::milliseconds connectTimeout{0};  // connection and TLS handshake
  std::size_t bodyLimit = 0;
  // Ends the exchange early (within about a second) once requested.
  std::stop_token stop;
};

struct HttpExchange {
  int status = 0;    // 0 when no response arrived
  std::string body;  // at most bodyLimit bytes
  // A connection, TLS, time-out or body read failure, as users see it.
  Status outcome;
  bool notSent = false;  // the request could not even be made (bad URL)
  // The peer closed the connection early, as libcurl's code or words say.
  bool endOfStream = false;
  // The connection broke: ended early, reset, or its pipe broken.
  bool broken = false;
  ChannelFault fault = ChannelFault::None;  // from the transfer's error code
};

HttpExchange performHTTP(const HttpCall& call);

// Whether the URL's host is localhost or a loopback address.
bool loopbackURLHost(std::string_view url);

}  // namespace zanto
