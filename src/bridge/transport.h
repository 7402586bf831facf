#pragma once
// Every exchange with the ZANTO server's agent API: one JSON request, the
// device token in three headers, one retry for a connection that broke, and
// the reply rule of reply_envelope.h. Beside it the reachability probe of
// the server's login page and the reachability flag both keep.
#include <chrono>
#include <stop_token>
#include <string_view>

#include "bridge/reply_envelope.h"
#include "core/clock.h"
#include "core/json.h"

namespace zanto {

inline constexpr std::string_view kAgentAPIPath = "/sorvane_agent_api.php";
inline constexpr std::string_view kProbePath = "/login.php";
// "ZANTO-Sorvane/1.6.42 (darwin/amd64)", with the platform's own name.
std::string serverUserAgent();
inline constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(8);
inline constexpr auto kRetryPause = std::chrono::milliseconds(120);
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr auto kProbeTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kUnsafeToken = "jeton appareil refuse : caracteres non autorises";

// Posts body (a map: its members go out in sorted order; maps nested in it
// must be sorted by the caller, records keep their order) to the origin's
// agent API. The token, when not empty, goes in Authorization (Bearer),
// X-Zanto-Sorvane-Token and X-Zanto-Vostrel-Token. The error carries the
// server's `error` text, "HTTP <status>", or the network failure; status 0
// means no response arrived; the fault tells the kind of failure from the
// transfer's error code or the status. A token holding anything but visible ASCII is
// refused before anything is sent. A 2xx reply that cannot be read is
// logged ("SERVER REPLY UNREADABLE") and fails. Safe on any number of tasks
// at once. A requested stop ends the exchange as a failure without a response.
RemoteReply remoteJSON(std::string_view origin, std::string_view token, const OJson& body,
                       std::chrono::milliseconds timeout, Clock& clock = systemClock(),
                       std::stop_token stop = {});

// HEAD <origin>/login.php: reachable when any status from 1 to 499 came
// back. Updates the reachability flag.
bool probeRemoteServer(std::string_view origin);

// The same, with the kind of failure when the server was not reachable.
struct ServerProbe {
  bool reachable = false;
  ChannelFault fault = ChannelFault::None;
};
ServerProbe probeServer(std::string_view origin);

// Stores the flag only when origin is the configured one (or none is
// configured yet), so requests to other origins never change it.
void setRemoteServerReachable(std::string_view origin, bool reachable);

}  // namespace zanto
