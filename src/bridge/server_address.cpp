#include "bridge/server_address.h"

#include "bridge/remote_config.h"
#include "browser_api/pairing.h"
#include "core/bridge_state.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/text.h"
#include "inventory/secure_store.h"
#include "settings/server_url.h"
#include "settings/user_settings.h"

namespace zanto {

Result<std::string> applyUserServerURL(std::string_view address) {
  auto normalized = normalizeServerURL(address);
  if (!normalized) return fail(normalized.error());
  const std::string& next = *normalized;

  remoteConfig current;
  readBridge([&](const bridgeState& s) { current = s.config; });
  std::string uid = current.DeviceUID;
  if (uid.empty()) uid = newDeviceUID();

  if (auto saved = saveRemoteConfig(next, uid); !saved) return fail(saved.error());
  if (auto saved = saveUserServerSettings(next, true); !saved) return fail(saved.error());
  setPairedOrigin(next);

  const bool sameOrigin = sameServerOrigin(current.ServerURL, next);
  updateBridge([&](bridgeState& s) {
    s.config = remoteConfig{next, uid};
    if (sameOrigin) return;
    s.token.clear();
    s.connected = false;
    s.paired = false;
    s.lastSuccessAt = {};
    s.failures = 0;
    s.lastError = kAddressChangedError;
    s.lastErrorKind = ChannelFault::AddressChanged;
    // Published by the server left behind: the next server has to publish
    // its own before any token may follow it there.
    s.canonicalServerURL.clear();
  });
  logf("SERVER URL CONFIG UPDATED old=%q new=%q", current.ServerURL, next);
  return next;
}

Result<std::string> applyTrustedCanonicalServerURL(std::string_view address) {
  auto normalized = normalizeServerURL(address);
  if (!normalized) return fail(normalized.error());
  const std::string& next = *normalized;

  remoteConfig current;
  Secret token;
  std::string published;
  bool paired = false;
  readBridge([&](const bridgeState& s) {
    current = s.config;
    token = Secret::copyOf(s.token);
    published = s.canonicalServerURL;
    paired = s.paired;
  });
  const std::string& old = current.ServerURL;
  const std::string& uid = current.DeviceUID;

  if (!paired || trimSpace(token.view()).empty()) return fail(std::string(kMigrationNeedsPairing));
  if (trimSpace(published).empty() || !sameServerOrigin(published, next))
    return fail(std::string(kMigrationNotPublished));
  if (sameServerOrigin(old, next)) return next;

  if (auto carried =
          carryDevicePairing(deviceItemNames(old, uid), deviceItemNames(next, uid), token.view());
      !carried)
    return fail(carried.error());
  if (auto saved = saveRemoteConfig(next, uid); !saved) return fail(saved.error());
  if (auto saved = saveUserServerSettings(next, true); !saved) return fail(saved.error());
  setPairedOrigin(next);

  updateBridge([&](bridgeState& s) {
    s.config = remoteConfig{next, uid};
    s.token = std::string(token.view());
    s.connected = false;
    s.paired = true;
    s.lastSuccessAt = {};
    s.failures = 0;
    s.lastError = kMigrationInProgress;
    s.lastErrorKind = ChannelFault::Migration;
  });
  logf("SERVER CANONICAL URL MIGRATION old=%q new=%q", old, next);
  return next;
}

}  // namespace zanto
