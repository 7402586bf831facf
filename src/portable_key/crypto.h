#pragma once
// The cryptography of a portable key: the unlock material derived from the
// PIN (PBKDF2-HMAC-SHA-256), the sealing of a new private key into a key
// document (AES-256-GCM), the unlock of a document with all its consistency
// tests, and ECDSA P-256 signatures in the 64-byte r || s form.
// Every function is free of shared state. Byte strings are std::string.
#include <openssl/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "portable_key/key_file.h"

namespace zanto {

inline constexpr std::size_t kUnlockSize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kIVSize = 12;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::int64_t kMinUnlockIterations = 200000;
inline constexpr std::int64_t kMaxUnlockIterations = 1000000;
inline constexpr std::size_t kMinPinBytes = 8;

// Owns a P-256 key pair; OpenSSL clears the private scalar when it is freed.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(EVP_PKEY* key) noexcept : key_(key) {}
  ~PrivateKey();
  PrivateKey(PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  EVP_PKEY* get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  EVP_PKEY* key_ = nullptr;
};

// What sealing a new key gives; Unlock is wiped with the record.
struct EncryptedKey {
  std::string PublicSPKI;   // DER SubjectPublicKeyInfo, 91 bytes
  std::string Unlock;       // 32 bytes
  portablePayload Payload;  // key_uid still empty

  EncryptedKey() = default;
  EncryptedKey(const EncryptedKey&) = default;
  EncryptedKey(EncryptedKey&&) = default;
  EncryptedKey& operator=(const EncryptedKey&) = default;
  EncryptedKey& operator=(EncryptedKey&&) = default;
  ~EncryptedKey();
};

// PBKDF2 (RFC 8018) with HMAC-SHA-256; empty when iterations or length is
// below 1. Runs on the SHA engine chosen at start (portable_key/sha256.h).
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         int length);

// A fresh P-256 key pair from the system's random source.
Result<PrivateKey> generatePrivateKey();

// DER SubjectPublicKeyInfo of the key's public half.
Result<std::string> publicKeySPKI(const PrivateKey& key);

// The 32-byte unlock material for a PIN, proven by a full unlock. Failures:
// "parametres KDF ZAVORIVA invalides", "sel ZAVORIVA invalide",
// "PIN ZAVORIVA trop court", "PIN ZAVORIVA incorrect" (every unlock failure).
Result<std::string> derivePortableUnlock(std::string_view pin, const portablePayload& payload);

// Seals the key under the PIN (310000 iterations, fresh salt and IV) into a
// document built from portableTemplate().
Result<EncryptedKey> encryptPortablePrivate(const PrivateKey& key, std::string_view pin);

// Opens the document with the unlock material and checks the key against its
// public key (compared in constant time). Messages, in test order:
// "invalid unlock material", "unsupported portable key crypto",
// "invalid key IV", "invalid encrypted private key", "unlock material
// refused", "private JWK invalid", "private JWK coordinates invalid",
// "private JWK curve invalid", "portable key public/private mismatch".
Result<PrivateKey> decryptPrivateKey(std::string_view unlock, const portablePayload& payload);

// ECDSA P-256 over SHA-256 of the message, fresh random nonce: 64 bytes, r
// then s, each big-endian and left-padded to 32 bytes.
Result<std::string> signRaw(const PrivateKey& key, std::string_view message);

}  // namespace zanto
