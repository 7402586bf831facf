/*
 * Signs a challenge with the first present key that the caller accepts and that can be unlocked.
 * Unlock material comes from the trust store or, where prompting is allowed, from the PIN dialog.
 * Absent, untrusted or unopenable keys are passed over, while a dialog or signing error ends the
 * whole call.
 */
#include "workflows/remote_sign.h"

#include <set>

#include "browser_api/pairing.h"
#include "core/log.h"
#include "inventory/scan.h"
#include "portable_key/crypto.h"
#include "workflows/pin_trust.h"

namespace zanto {

OJson toJson(const RemoteSignResult& result) {
  OJson out = OJson::object();
  out["key_uid"] = result.KeyUID;
  out["pin_prompted"] = result.PinPrompted;
  out["signature"] = result.Signature;
  out["trusted"] = result.Trusted;
  return out;
}

Result<RemoteSignResult> signPortableRemote(const std::vector<std::string>& acceptedKeys,
                                            std::string_view message, bool allowPrompt) {
  if (message.empty() || acceptedKeys.empty()) return fail("demande de signature invalide");
  const std::vector<foundKey> keys = scanPortableKeys();
  // Trust belongs to the paired origin of this moment, even an empty one.
  const std::string origin = pairedOrigin();
  // The set only filters: which accepted key is tried first depends on the scan, not on the
  // caller's order.
  const std::set<std::string, std::less<>> accepted(acceptedKeys.begin(), acceptedKeys.end());

  for (const foundKey& key : keys) {
    if (!accepted.contains(key.KeyUID)) continue;
    auto found = findPortableKey(key.KeyUID);
    if (!found) continue;
    std::optional<Secret> unlock = storedUnlock(origin, key.KeyUID);
    bool prompted = false;
    // A failed dialog returns at once, so a trusted key further down the scan is then not tried.
    if (!unlock && allowPrompt) {
      auto typed = trustWithPin(found->Payload, key.KeyUID, origin, key.OwnerHint);
      if (!typed) return fail(typed.error());
      unlock = std::move(*typed);
      prompted = true;
    }
    if (!unlock) continue;
    auto privateKey = decryptPrivateKey(unlock->view(), found->Payload);
    // The unlock material is dropped before signing and before the next key is tried.
    unlock.reset();
    // Stored material that no longer opens the file (it was replaced) is
    // passed over without a word.
    if (!privateKey) continue;
    auto signature = signRaw(*privateKey, message);
    if (!signature) return fail(signature.error());
    logf("REMOTE CHALLENGE SIGNED key=%q", key.KeyUID);
    return RemoteSignResult{key.KeyUID, encodeB64u(*signature), true, prompted};
  }
  return fail("aucune ZAVORIVA approuvee compatible n'est presente");
}

}  // namespace zanto
