#pragma once
// Trust on this Mac: the unlock key of a key kept in the Keychain under the
// trust origin, read back, or made from a PIN typed at the desk and stored.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"
#include "portable_key/key_file.h"

namespace zanto {

// The stored unlock key of a trusted key; nothing when the key is not
// trusted or the lookup failed.
std::optional<Secret> storedUnlock(std::string_view origin, std::string_view keyUID);

// Asks the PIN (promptPinLocal with the hint), proves it on the document,
// stores the unlock key as the key's trust record under the origin and logs
// ZAVORIVA TRUSTED. A failed store gives "impossible de memoriser ce poste:
// " and the store's message; the dialog's and the derivation's messages
// pass unchanged.
Result<Secret> trustWithPin(const portablePayload& payload, std::string_view keyUID,
                            std::string_view origin, std::string_view labelHint);

}  // namespace zanto
