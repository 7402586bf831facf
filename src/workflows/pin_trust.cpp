#include "workflows/pin_trust.h"

#include "core/constants.h"
#include "core/log.h"
#include "inventory/secure_store.h"
#include "platform/ports.h"
#include "portable_key/crypto.h"
#include "workflows/pin_prompt.h"

namespace zanto {

std::optional<Secret> storedUnlock(std::string_view origin, std::string_view keyUID) {
  auto lookup = trustedUnlock(origin, keyUID);
  if (!lookup) return std::nullopt;
  // Moved into a Secret before found is tested, so the bytes have a wiping owner on both paths.
  Secret bytes(std::move(lookup->bytes));
  if (!lookup->found) return std::nullopt;
  return bytes;
}

Result<Secret> trustWithPin(const portablePayload& payload, std::string_view keyUID,
                            std::string_view origin, std::string_view labelHint) {
  Result<Secret> unlock = [&]() -> Result<Secret> {
    auto pin = promptPinLocal(labelHint);
    if (!pin) return fail(pin.error());
    auto derived = derivePortableUnlock(pin->view(), payload);
    if (!derived) return fail(derived.error());
    return Secret(std::move(*derived));
  }();
  if (!unlock) return unlock;
  if (auto stored = storeTrust(origin, keyUID, unlock->view()); !stored)
    return fail(sprintf("impossible de memoriser ce poste: %w", stored.error()));
  logf("ZAVORIVA TRUSTED key=%q store=%s", keyUID, platform::secureStoreLabel());
  return unlock;
}

}  // namespace zanto
