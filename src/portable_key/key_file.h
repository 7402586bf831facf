#pragma once
// The portable key file: its JSON document, the rules for its file name, the
// base64url text of its byte values, and the reader every caller loads it
// through. The cryptography over the document is in portable_key/crypto.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zanto {

inline constexpr std::string_view kPortableFormat = "ZANTO-ZTKEY";
inline constexpr std::int64_t kPortableVersion = 1;
inline constexpr std::string_view kPortableKeyType = "portable-p256";
inline constexpr std::string_view kPortableCurve = "P-256";
inline constexpr std::string_view kPortableSignature = "ECDSA-SHA-256-P1363";
inline constexpr std::string_view kPortableCipher = "AES-256-GCM";
inline constexpr std::string_view kPortableKDF = "PBKDF2-SHA-256";
inline constexpr std::int64_t kPortableIterations = 310000;
inline constexpr std::string_view kPortableAAD = "ZANTO-ZTKEY-V1";

// Reader limits, in bytes, inclusive.
inline constexpr std::int64_t kPortableFileMin = 100;
inline constexpr std::int64_t kPortableFileMax = 262144;

// The parameter block, member "crypto".
struct portableCrypto {
  std::string Curve;
  std::string Signature;
  std::string Cipher;
  std::string KDF;
  std::int64_t Iterations = 0;
  std::string Salt;  // base64url, 16 bytes
  std::string IV;    // base64url, 12 bytes
  std::string AAD;   // empty stands for kPortableAAD
};

// The key file document.
struct portablePayload {
  std::string Format;
  std::int64_t Version = 0;
  std::string KeyUID;
  std::string KeyType;
  std::string PublicKeySPKI;  // base64url of the DER SubjectPublicKeyInfo
  portableCrypto Crypto;
  std::string EncryptedPrivateJWK;  // base64url of ciphertext and GCM tag
};

// The sealed plaintext: an EC private key as a JSON Web Key.
struct jwkPrivate {
  std::string Kty;
  std::string Crv;
  std::string X;  // base64url, 32 bytes each
  std::string Y;
  std::string D;
};

// The document every new key starts from: all fixed values set, key_uid,
// public_key_spki, salt, iv and encrypted_private_jwk empty.
const portablePayload& portableTemplate();

// Members in document order, crypto nested.
OJson toJson(const portablePayload& payload);

// The agent's own layout: indented two blanks per level, no final line feed.
std::string encodePortableDocument(const portablePayload& payload);

// One JSON value must make up the whole text. Member names match exactly or
// without regard to case (the last match wins); unknown members are ignored;
// a member of the wrong JSON type, or a fractional or exponent form for
// version or iterations, fails with "key content is not JSON".
Result<portablePayload> decodePortablePayload(std::string_view json);

// The JWK as compact JSON in member order (176 bytes for a P-256 key).
std::string encodeJwkPrivate(const jwkPrivate& jwk);
// Same document rules as the payload. The decoded copies of d that this
// makes on the way are wiped.
Result<jwkPrivate> decodeJwkPrivate(std::string_view json);
void wipe(jwkPrivate& jwk);

struct ParsedKeyFile {
  std::string raw;  // the file's bytes as read
  portablePayload payload;
};

// Loads a key file: size from the metadata first ("invalid ZANTO key size"),
// then the whole file, the document ("key content is not JSON") and its
// identity ("unsupported ZANTO key"). File system errors pass unchanged.
Result<ParsedKeyFile> parsePortableFile(const std::string& path);

// The base name has the current form (owner, "-ZANTO-K-", six digits,
// ".zanto") or the legacy form ("ZANTO-K-", six digits, ".ztkey").
bool safeKeyFilename(std::string_view name);

// The name is the UID plus ".ztkey", or a current-form name ending in "-",
// the UID and ".zanto".
bool keyFilenameMatchesUID(std::string_view name, std::string_view uid);

// The owner part of a current-form name with hyphens as blanks; empty for a
// legacy name.
std::string ownerHintFromFilename(std::string_view name);

// base64url without "=".
std::string encodeB64u(std::string_view bytes);
// Accepts base64url or standard base64, padded or not, surrounding white
// space ignored.
Result<std::string> decodeB64u(std::string_view text);

}  // namespace zanto
