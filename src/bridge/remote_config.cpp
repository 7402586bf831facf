#include "bridge/remote_config.h"

#include "browser_api/pairing.h"
#include "core/durable_file.h"
#include "core/json.h"
#include "core/start_options.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/util.h"
#include "inventory/secure_store.h"
#include "portable_key/sha256.h"
#include "settings/server_url.h"
#include "settings/user_settings.h"

#ifndef ZANTO_DEFAULT_SERVER_URL
#define ZANTO_DEFAULT_SERVER_URL "https://zanto.veltra.example"
#endif

namespace zanto {
namespace {

std::string itemName(std::string_view prefix, std::string_view domain, std::string_view origin,
                     std::string_view uid) {
  std::string text;
  text.append(domain).append(origin).append("|").append(uid);
  return std::string(prefix) + hexLower(sha256::digest(text));
}

}  // namespace

std::string_view defaultServerURL() {
  return ZANTO_DEFAULT_SERVER_URL;
}

std::string remoteConfigPath() {
  return statePath(kRemoteConfigFileName);
}

std::optional<remoteConfig> parseRemoteConfig(std::string_view json) {
  auto decoded = decodeWholeJSONValue(json);
  if (!decoded) return std::nullopt;
  MemberReader in(*decoded);
  remoteConfig c;
  c.ServerURL = in.text("server_url");
  c.DeviceUID = in.text("device_uid");
  if (!in.ok()) return std::nullopt;
  return c;
}

bool remoteConfigReadable(std::string_view json) {
  return parseRemoteConfig(json).has_value();
}

std::string newDeviceUID() {
  return std::string(kDeviceUIDPrefix) + randomToken().substr(0, 32);
}

remoteConfig loadRemoteConfig() {
  remoteConfig c;
  if (auto text = readWholeFile(remoteConfigPath())) {
    if (auto stored = parseRemoteConfig(*text)) c = std::move(*stored);
  }
  if (userSettings s = loadUserServerSettings(); !s.ServerURL.empty()) c.ServerURL = s.ServerURL;
  if (auto option = normalizeServerURL(options().server)) c.ServerURL = std::move(*option);
  if (c.ServerURL.empty()) {
    if (auto paired = normalizeServerURL(pairedOrigin())) c.ServerURL = std::move(*paired);
  }
  if (c.ServerURL.empty()) c.ServerURL = std::string(defaultServerURL());
  if (c.DeviceUID.empty()) c.DeviceUID = newDeviceUID();
  return c;
}

Status saveRemoteConfig(std::string_view serverURL, std::string_view deviceUID) {
  if (auto made = ensureStateRoot(); !made) return made;
  OJson doc = OJson::object();
  doc["server_url"] = std::string(serverURL);
  doc["device_uid"] = std::string(deviceUID);
  return writeFileDurably(remoteConfigPath(), encodeJSONIndented(doc), 0600);
}

void clearRemotePairing(std::string_view serverURL, std::string_view deviceUID) {
  secureStoreDelete(remoteTokenName(serverURL, deviceUID));
  updateBridge([](bridgeState& s) {
    s.token.clear();
    s.connected = false;
    s.paired = false;
    s.lastSuccessAt = {};
    s.failures = 0;
  });
}

std::string remoteTokenName(std::string_view serverURL, std::string_view deviceUID) {
  return itemName("server-token-", "ZANTO-VL-SERVER-TOKEN-V1|", serverURL, deviceUID);
}

std::string remoteDeviceSecretName(std::string_view serverURL, std::string_view deviceUID) {
  return itemName("device-secret-", "ZANTO-VL-DEVICE-SECRET-V1|", serverURL, deviceUID);
}

Result<DeviceSecret> remoteDeviceSecret(std::string_view serverURL, std::string_view deviceUID) {
  const std::string name = remoteDeviceSecretName(serverURL, deviceUID);
  auto stored = secureStoreGet(name);
  if (!stored) return fail(stored.error());
  if (stored->found && stored->bytes.size() >= kMinDeviceSecretLength)
    return DeviceSecret{std::move(stored->bytes), true};
  wipe(stored->bytes);
  DeviceSecret made{randomToken(), false};
  if (auto put = secureStorePut(name, made.secret); !put) {
    wipe(made.secret);
    return fail(put.error());
  }
  return made;
}

}  // namespace zanto
