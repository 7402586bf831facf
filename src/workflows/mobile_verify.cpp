/*
 * Puts a code and its command id into a JSON request, sends it through the bridge's remoteJSON
 * callback and reads the reply into a verdict. A wrong code is still a successful Result, with
 * Verified false; only a missing channel or a failed request is an error.
 */
#include "workflows/mobile_verify.h"

#include "core/server_tree.h"
#include "core/text.h"

namespace zanto {

OJson mobileCodeVerifyRequest(std::int64_t commandID, std::string_view code) {
  OJson request = OJson::object();
  request["action"] = "mobile_code_verify";
  request["command_id"] = commandID;
  request["code"] = code;
  return request;
}

MobileCodeVerdict readMobileCodeVerdict(const OJson& reply) {
  return {treeBool(reply, "verified"), treeInteger(reply, "remaining_attempts"),
          treeBool(reply, "locked"), treeBool(reply, "expired")};
}

Result<MobileCodeVerdict> remoteVerifyMobileCode(std::int64_t commandID, std::string_view code,
                                                 const BridgeLink& bridge) {
  // One copy of the channel is both checked and sent, so the token and origin tested here are the
  // ones the request uses.
  const DeviceChannel channel = bridge.channel();
  if (commandID <= 0 || trimSpace(channel.deviceToken.view()).empty() ||
      trimSpace(channel.origin).empty() || !bridge.remoteJSON)
    return fail("canal ZANTO indisponible pour verifier le code");
  auto reply =
      bridge.remoteJSON(channel, mobileCodeVerifyRequest(commandID, code), kMobileVerifyTimeout);
  if (!reply) return fail(reply.error());
  return readMobileCodeVerdict(*reply);
}

}  // namespace zanto
