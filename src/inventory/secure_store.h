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

// Writes or replaces the current item. The secret reaches the tool on its
// standard input, never on an argument list.
Status secureStorePut(std::string_view name, std::string_view bytes);

// The current item, else the legacy one (then copied under the current
// naming). A missing or unreadable item is "not found" without error; only a
// stored value that is not base64 is an error.
Result<StoreLookup> secureStoreGet(std::string_view name);

// Removes the current and the legacy item; best effort.
void secureStoreDelete(std::string_view name);

// SHA-256 of "<origin>|<keyUID>" as 64 lower-case hexadecimal digits.
std::string trustRecordName(std::string_view origin, std::string_view keyUID);

// The record names under which trustedUnlock looks for the key's trust, in
// its order: the base origin (trimmed, without trailing "/"), the base with
// one "/", and the origin as given; each once.
std::vector<std::string> trustRecordNames(std::string_view origin, std::string_view keyUID);

// The unlock material trusted for this key under the origin, tried as given,
// without and with a trailing "/". Found with exactly 32 bytes means trusted.
Result<StoreLookup> trustedUnlock(std::string_view origin, std::string_view keyUID);

// Removes the key's trust under every name trustedUnlock would find it by.
void removeTrust(std::string_view origin, std::string_view keyUID);

// Standard base64 (RFC 4648 section 4, with "="), as the items hold it.
std::string encodeStdBase64(std::string_view bytes);
Result<std::string> decodeStdBase64(std::string_view text);

}  // namespace zanto
