#include "browser_api/trust_routes.h"

#include <map>

#include "browser_api/pairing.h"
#include "core/constants.h"
#include "core/log.h"
#include "core/secret.h"
#include "http/http_conventions.h"
#include "inventory/scan.h"
#include "inventory/secure_store.h"
#include "platform/ports.h"
#include "portable_key/crypto.h"
#include "portable_key/key_file.h"

namespace zanto {

void handleTrust(http::ResponseWriter& w, const http::Request& r) {
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc) return http::fail(w, 400, "invalid JSON");
  MemberReader reader(*doc);
  const std::string keyUID = reader.text("key_uid");
  const Secret unlockText(reader.text("unlock_key"));
  if (!reader.ok()) return http::fail(w, 400, "invalid JSON");
  auto decoded = decodeB64u(unlockText.view());
  const Secret unlock(decoded ? std::move(*decoded) : std::string());
  if (!decoded || unlock.size() != 32) return http::fail(w, 400, "invalid unlock material");
  auto found = findPortableKey(keyUID);
  if (!found) return http::fail(w, 404, found.error());
  if (auto key = decryptPrivateKey(unlock.view(), found->Payload); !key) {
    logf("TRUST REFUSED key=%q error=%q", keyUID, key.error().message);
    return http::fail(w, 400, "PIN/unlock material does not unlock this ZAVORIVA");
  }
  auto stored = storeTrust(pairedOrigin(), keyUID, unlock.view());
  if (!stored) {
    logf("TRUST STORE ERROR key=%q error=%q", keyUID, stored.error().message);
    return http::fail(w, 500, sprintf("secure local storage unavailable: %v", stored.error()));
  }
  logf("TRUST OK key=%q file=%q drive=%q secure_store=%s", keyUID, found->Key.Filename,
       found->Key.DriveID, platform::secureStoreLabel());
  OJson reply = OJson::object();
  reply["key_uid"] = keyUID;
  reply["ok"] = true;
  reply["store"] = std::string(platform::secureStoreLabel());
  reply["trusted"] = true;
  http::writeJSON(w, 200, reply);
}

void handleUntrust(http::ResponseWriter& w, const http::Request& r) {
  auto doc = decodeFirstJSONValue(r.body);
  std::string keyUID;
  bool ok = doc.has_value();
  if (ok) {
    MemberReader reader(*doc);
    keyUID = reader.text("key_uid");
    ok = reader.ok();
  }
  // An empty uid is refused along with a bad body, so the removal below is not run without a key
  // to name.
  if (!ok || keyUID.empty()) return http::fail(w, 400, "invalid key uid");
  // Every name under which a scan would find the key's trust goes: the scan
  // copies a record found under a variant of the origin to the base name.
  removeTrust(pairedOrigin(), keyUID);
  logf("TRUST REMOVED key=%q", keyUID);
  OJson reply = OJson::object();
  reply["key_uid"] = keyUID;
  reply["ok"] = true;
  reply["trusted"] = false;
  http::writeJSON(w, 200, reply);
}

// Signs with the first accepted key, in the page's order, that is present, trusted and opens. A
// key that fails at any step is passed over, so one damaged file does not stop a later key from
// signing.
void handleSign(http::ResponseWriter& w, const http::Request& r) {
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc) return http::fail(w, 400, "invalid JSON");
  MemberReader reader(*doc);
  const auto accepted = reader.textList("accepted_keys");
  const std::string message = reader.text("message");
  if (!reader.ok()) return http::fail(w, 400, "invalid JSON");
  // Tested before the scan, so a bad request costs no reading of media. The message may be 20 to
  // 8192 bytes, and 1 to 64 uids are taken.
  if (message.size() < 20 || message.size() > 8192 || accepted.empty() || accepted.size() > 64)
    return http::fail(w, 400, "invalid signing request");

  const auto keys = scanPortableKeys();
  const auto byUID = indexByUID(keys);
  const std::string origin = pairedOrigin();
  for (const auto& uid : accepted) {
    auto it = byUID.find(uid);
    if (it == byUID.end() || !it->second->Trusted) continue;
    auto lookup = trustedUnlock(origin, uid);
    if (!lookup) continue;
    // The bytes go into a Secret before the found test, so they are held by it on each path that
    // follows.
    const Secret unlock(std::move(lookup->bytes));
    if (!lookup->found) continue;
    // The scan gave only the key's description; the encrypted payload is fetched here, and a
    // medium removed since then sends the loop on to the next uid.
    auto found = findPortableKey(uid);
    if (!found) continue;
    auto key = decryptPrivateKey(unlock.view(), found->Payload);
    if (!key) {
      logf("AUTO SIGN UNLOCK ERROR key=%q error=%q", uid, key.error().message);
      continue;
    }
    auto signature = signRaw(*key, message);
    if (!signature) continue;
    logf("AUTO SIGN OK key=%q file=%q drive=%q", uid, it->second->Filename, it->second->DriveID);
    OJson reply = OJson::object();
    reply["key_uid"] = uid;
    reply["ok"] = true;
    reply["signature"] = encodeB64u(*signature);
    reply["trusted"] = true;
    return http::writeJSON(w, 200, reply);
  }
  logf("AUTO SIGN unavailable matching_present=%d", keys.size());
  http::fail(w, 404, "no trusted matching ZAVORIVA is currently present");
}

}  // namespace zanto
