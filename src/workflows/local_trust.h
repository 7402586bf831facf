#pragma once
// A key made trusted on this Mac on demand (the dashboard's trust action):
// its PIN is asked once, and its unlock key kept in the Keychain.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workflows/bridge_link.h"

namespace zanto {

struct LocalTrustResult {
  std::string KeyUID;
  bool Trusted = true;
  bool AlreadyTrusted = false;
};

// {"already_trusted" (only when true), "key_uid", "trusted"}, members sorted.
OJson toJson(const LocalTrustResult& result);

// Trust goes under the paired origin, or the server's origin when no page is
// paired. A key already trusted shows no dialog. Failures: those of the key
// lookup ("ZAVORIVA not present on removable media"), of the PIN dialog, of
// the derivation, and "impossible de memoriser ce poste: " with the store's
// message.
Result<LocalTrustResult> trustPortableLocal(std::string_view keyUID, const BridgeLink& bridge);

}  // namespace zanto
