/*
 * Finds the plugged-in key, chooses the origin its trust belongs to, and asks for the PIN only
 * when no unlock is stored for that origin and key.
 */
#include "workflows/local_trust.h"

#include "browser_api/pairing.h"
#include "core/change_signal.h"
#include "core/text.h"
#include "inventory/scan.h"
#include "workflows/pin_trust.h"

namespace zanto {

OJson toJson(const LocalTrustResult& result) {
  OJson out = OJson::object();
  // Members are added in alphabetical order, which is what keeps the output sorted.
  if (result.AlreadyTrusted) out["already_trusted"] = true;
  out["key_uid"] = result.KeyUID;
  out["trusted"] = result.Trusted;
  return out;
}

Result<LocalTrustResult> trustPortableLocal(std::string_view rawKeyUID, const BridgeLink& bridge) {
  const std::string keyUID(trimSpace(rawKeyUID));
  auto found = findPortableKey(keyUID);
  if (!found) return fail(found.error());
  std::string origin = pairedOrigin();
  if (trimSpace(origin).empty()) origin = bridge.origin();

  // Nothing changes on this path, so no inventory signal is sent; the one below follows a newly
  // stored trust.
  if (storedUnlock(origin, keyUID)) return LocalTrustResult{keyUID, true, true};
  // "Owner · KEY", or the key alone when it names no owner.
  const std::string_view owner = trimSpace(found->Key.OwnerHint);
  const std::string hint = owner.empty() ? keyUID : std::string(owner) + " · " + keyUID;
  auto unlock = trustWithPin(found->Payload, keyUID, origin, hint);
  if (!unlock) return fail(unlock.error());
  notifyGUIInventoryChange();
  return LocalTrustResult{keyUID, true, false};
}

}  // namespace zanto
