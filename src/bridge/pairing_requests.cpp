#include "bridge/pairing_requests.h"

#include <unistd.h>

#include "bridge/remote_config.h"
#include "bridge/transport.h"
#include "core/constants.h"
#include "core/text.h"
#include "inventory/secure_store.h"
#include "platform/ports.h"

namespace zanto {
namespace {

// Pairing and recovery share this description of the device, so a member added here appears in
// both bodies.
void addDescription(OJson& body, std::string_view deviceUID, std::string_view deviceSecret) {
  body["device_uid"] = std::string(deviceUID);
  body["device_secret"] = std::string(deviceSecret);
  body["version"] = std::string(kAgentVersion);
  body["os"] = std::string(platform::osName());
  body["arch"] = std::string(kArchWord);
  body["hostname"] = deviceHostName();
}

// Sends a token-issuing request and keeps the token it brings.
Result<std::string> issueToken(std::string_view origin, std::string_view deviceUID,
                               const OJson& body, std::string_view badToken,
                               std::string_view unsafeToken, ChannelFault* fault) {
  RemoteReply sent = remoteJSON(origin, "", body, kPairTimeout);
  const auto refused = [&](ChannelFault kind) {
    if (fault) *fault = kind;
  };
  if (!sent.ok()) {
    refused(sent.fault);
    return fail(sent.outcome.error());
  }
  std::string token = sent.reply ? replyText(*sent.reply, "token") : std::string();
  if (token.size() < kMinDeviceTokenLength) {
    refused(ChannelFault::Refused);
    return fail(std::string(badToken));
  }
  if (!visibleASCII(token)) {
    refused(ChannelFault::Refused);
    return fail(std::string(unsafeToken));
  }
  const DeviceItemNames names = deviceItemNames(origin, deviceUID);
  if (auto stored = secureStorePut(names.token, token, names.tokenLabel); !stored)
    return fail(stored.error());
  return token;
}

}  // namespace

std::string deviceHostName() {
  // The array starts zeroed and its last byte is not offered to the system, so a name that fills
  // the other 255 bytes is still terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

OJson pairRequest(std::string_view deviceUID, std::string_view code,
                  std::string_view bootstrapToken, std::string_view deviceSecret) {
  OJson body = OJson::object();
  body["action"] = "pair";
  body["code"] = std::string(code);
  body["bootstrap_token"] = std::string(bootstrapToken);
  addDescription(body, deviceUID, deviceSecret);
  return sortedMembers(std::move(body));
}

OJson recoverRequest(std::string_view deviceUID, std::string_view deviceSecret) {
  OJson body = OJson::object();
  body["action"] = "recover";
  addDescription(body, deviceUID, deviceSecret);
  return sortedMembers(std::move(body));
}

Result<std::string> remotePair(std::string_view origin, std::string_view deviceUID,
                               std::string_view code, std::string_view bootstrapToken,
                               std::string_view deviceSecret, ChannelFault* fault) {
  return issueToken(origin, deviceUID, pairRequest(deviceUID, code, bootstrapToken, deviceSecret),
                    kBadPairToken, kUnsafePairToken, fault);
}

Result<std::string> remoteRecover(std::string_view origin, std::string_view deviceUID,
                                  std::string_view deviceSecret, ChannelFault* fault) {
  return issueToken(origin, deviceUID, recoverRequest(deviceUID, deviceSecret), kBadRecoverToken,
                    kUnsafeRecoverToken, fault);
}

Status remoteRegisterDeviceSecret(std::string_view origin, std::string_view, std::string_view token,
                                  std::string_view deviceSecret) {
  if (token.empty() || deviceSecret.empty()) return {};
  OJson body = OJson::object();
  body["action"] = "register_secret";
  body["device_secret"] = std::string(deviceSecret);
  RemoteReply sent = remoteJSON(origin, token, body, kRegisterSecretTimeout);
  if (!sent.ok()) return fail(sent.outcome.error());
  return {};
}

}  // namespace zanto
