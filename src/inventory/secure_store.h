#pragma once
// Small secrets in the user's secret store (the login Keychain on macOS), as
// base64 text in generic items, and the trust records built on them: the
// unlock material of a key stored per origin and key UID.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zanto {

inline constexpr std::string_view kStoreService = "veltra.zanto.sorvane.";
inline constexpr std::string_view kStoreAccount = "ZANTO-Sorvane";
// The predecessor's items: read, copied forward and deleted, never written.
inline constexpr std::string_view kLegacyStoreService = "veltra.zanto.vostrel.";
inline constexpr std::string_view kLegacyStoreAccount = "ZANTO-Vostrel";

struct StoreLookup {
  std::string bytes;
  bool found = false;
};

// Writes or replaces the current item, with the label the store shows for it
// (platform::SecretStore::set). The secret reaches the tool on its standard
// input, never on an argument list.
Status secureStorePut(std::string_view name, std::string_view bytes, std::string_view label = {});

// The label of a key's trust: "ZANTO Sorvane — confiance ZANTO-K-… pour
// https://…".
std::string trustItemLabel(std::string_view origin, std::string_view keyUID);

// The trust of a key under the origin: its unlock material under the
// canonical record name, with its label.
Status storeTrust(std::string_view origin, std::string_view keyUID, std::string_view unlock);

// The current item, else the legacy one (then copied under the current
// naming). "Not found" only when the store answered that neither exists; a
// store that cannot answer is an error of kind Unavailable, a stored value
// that is not base64 an error of its own. A caller never replaces or
// forgets an item because its read failed.
Result<StoreLookup> secureStoreGet(std::string_view name);

// Removes the current and the legacy item; best effort.
void secureStoreDelete(std::string_view name);

// SHA-256 of "<origin>|<keyUID>", the origin in its canonical spelling
// (agent/origin.h), as 64 lower-case hexadecimal digits.
std::string trustRecordName(std::string_view origin, std::string_view keyUID);

// The same hash over the origin exactly as written: how earlier versions
// named records of a spelling that was not canonical.
std::string trustRecordNameAsWritten(std::string_view origin, std::string_view keyUID);

// Spellings under which earlier versions may have kept trust records (host
// case, default port, as the user or a server wrote them). Lookups of the
// origin they spell try them too.
void setFormerOriginSpellings(std::vector<std::string> spellings);

// The record names under which trustedUnlock looks for the key's trust, in
// its order: the canonical name, then the names over the origin trimmed and
// without trailing "/", with one "/", as given, and as each of its former
// spellings; each once.
std::vector<std::string> trustRecordNames(std::string_view origin, std::string_view keyUID);

// The unlock material trusted for this key under the origin, under any of
// trustRecordNames; one found elsewhere than under the canonical name is
// copied there. Found with exactly 32 bytes means trusted. A read that
// fails ends the lookup with its error (the key counts as untrusted and the
// PIN is asked; the record stays).
Result<StoreLookup> trustedUnlock(std::string_view origin, std::string_view keyUID);

// Removes the key's trust under every name trustedUnlock would find it by.
void removeTrust(std::string_view origin, std::string_view keyUID);

// Standard base64 (RFC 4648 section 4, with "="), as the items hold it.
std::string encodeStdBase64(std::string_view bytes);
Result<std::string> decodeStdBase64(std::string_view text);

}  // namespace zanto
