#pragma once
// A command's result on its way back to the server: the "result" request and
// its delivery in up to six attempts, spaced 0, 0.5, 1, 2, 4 and 8 s.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/remote_command.h"
#include "bridge/reply_envelope.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace zanto {

inline constexpr std::chrono::seconds kResultTimeout{15};
inline constexpr std::array<std::chrono::milliseconds, 6> kResultDeliveryWaits{
    std::chrono::milliseconds(0),    std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)};

// One request to the agent API, as remoteJSON makes it.
using RemoteSend = std::function<RemoteReply(std::string_view origin, std::string_view token,
                                             const OJson& body, std::chrono::milliseconds timeout)>;

// Where the bridge's log lines go (the event log, or a test's record).
using LogSink = std::function<void(const std::string& line)>;

// {"action":"result","command_id",["error"],"result","success"}, members in
// sorted order; `error` only when the command failed.
OJson resultRequest(std::int64_t commandID, const RemoteCommandResult& answer);

struct ResultDelivery {
  Status outcome;                               // the last attempt's error when not delivered
  ChannelFault lastFault = ChannelFault::None;  // and its kind
  bool delivered() const { return outcome.has_value(); }
};

// Posts the request until one attempt succeeds or six have failed, logging
// each failed attempt and, after a retry, the delivery.
ResultDelivery deliverCommandResult(const RemoteSend& send, Clock& clock, const LogSink& log,
                                    std::string_view origin, std::string_view token,
                                    std::int64_t commandID, const OJson& request);

}  // namespace zanto
