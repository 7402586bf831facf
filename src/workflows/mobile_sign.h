#pragma once
// A login asked from a phone or a tablet, approved at the desk: the user
// types the code shown on the requesting device, the server checks it, the
// user approves the connection, and the key plugged in here signs.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "workflows/bridge_link.h"
#include "workflows/pending_approval.h"
#include "workflows/remote_sign.h"

namespace zanto {

// The "mobile_sign" payload as read from the command.
struct MobileSignRequest {
  std::string RequestPlatform;
  std::vector<std::string> AcceptedKeys;  // string elements only
  std::string Message;
  std::string VerificationCode;
  std::string RequestDevice;
  std::string RequestBrowser;
  std::string RequestIP;
  std::int64_t CodeExpiresUnix = 0;  // whole seconds; used when above 0
  std::int64_t RequestExpiresUnix = 0;
};

MobileSignRequest readMobileSignPayload(const OJson& payload);

struct MobileSignResult {
  RemoteSignResult Signed;
  bool MobileApproved = true;
  bool CodeMatchVerified = true;
};

// The signature's members with "code_match_verified" and "mobile_approved",
// all sorted.
OJson toJson(const MobileSignResult& result);

// The whole flow for command id commandID. The pending approval is set once
// the request passes its checks and cleared on every way out.
Result<MobileSignResult> mobileSign(std::int64_t commandID, const MobileSignRequest& request,
                                    const BridgeLink& bridge,
                                    PendingApproval& pending = localPendingApproval());

// The "mobile_sign" command: reads the payload, then runs the flow.
Result<MobileSignResult> remoteMobileSign(std::int64_t commandID, const OJson& payload,
                                          const BridgeLink& bridge,
                                          PendingApproval& pending = localPendingApproval());

}  // namespace zanto
