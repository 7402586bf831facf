#pragma once
// The server's check of a code typed at the desk: the agent sends what was
// typed, the server answers whether it matches the code on the phone. The
// code itself never comes from the server.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workflows/bridge_link.h"

namespace zanto {

inline constexpr std::chrono::seconds kMobileVerifyTimeout{12};

struct MobileCodeVerdict {
  bool Verified = false;
  std::int64_t RemainingAttempts = 0;
  bool Locked = false;
  bool Expired = false;
};

// The "mobile_code_verify" request.
OJson mobileCodeVerifyRequest(std::int64_t commandID, std::string_view code);

// The reply's members; absent or mistyped ones read as false or 0.
MobileCodeVerdict readMobileCodeVerdict(const OJson& reply);

// "canal ZANTO indisponible pour verifier le code" without a command id, a
// token or an origin; otherwise the request's own error, or the verdict.
Result<MobileCodeVerdict> remoteVerifyMobileCode(std::int64_t commandID, std::string_view code,
                                                 const BridgeLink& bridge);

}  // namespace zanto
