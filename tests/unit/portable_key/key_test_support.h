/*
 * Builds sealed key documents, takes keys apart and checks signatures for the key tests. A typical
 * path starts with partsOf, whose numbers, once encoded, go through jwkText into the plaintext
 * that sealedDocument encrypts with gcmSeal; verifyP1363 then checks a signature against the same
 * DER public key. EngineScope and TempDir change state outside the test and undo it in their
 * destructors, so they must outlive the code that relies on them.
 */
#pragma once
// Helpers for the portable key tests, written straight on OpenSSL so that
// they check the code under test instead of repeating it.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "portable_key/crypto.h"
#include "portable_key/key_file.h"
#include "portable_key/sha256.h"

namespace zanto::keytest {

// Points into the caller's bytes without a copy or terminator, so pass the length along and keep
// the source alive.
inline const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string fromHex(std::string_view hex) {
  std::string out;
  // Writing i + 1 < size avoids wrapping below zero on empty input and drops an odd last digit:
  // "abc" gives the single byte AB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// AES-256-GCM as the web page seals: ciphertext then the 16-byte tag.
inline std::string gcmSeal(std::string_view key, std::string_view iv, std::string_view aad,
                           std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // The cipher is set alone first, because the IV length must be known before the IV is given.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(iv));
  // A null output marks these bytes as authenticated only; they do not appear in the result.
  EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(aad), int(aad.size()));
  EVP_EncryptUpdate(ctx.get(), o, &n, u8(plaintext), int(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + n, &n);
  // The tag exists only after the final call. GCM ciphertext is as long as the plaintext, so 176
  // bytes end up as 192.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size());
  return out;
}

// Big-endian, 32 bytes.
inline std::string keyNumber(const PrivateKey& key, const char* name) {
  // Null asks OpenSSL to allocate the number, which then belongs to this function.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &bn);
  std::string out(32, '\0');
  // Pads on the left, so a number with a leading zero byte still fills 32 bytes.
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_clear_free(bn);
  return out;
}

// x, y and d are raw 32-byte values, not base64url; spki is DER.
struct KeyParts {
  std::string x, y, d, spki;
};

inline KeyParts partsOf(const PrivateKey& key) {
  unsigned char* der = nullptr;
  // With a null pointer i2d_PUBKEY allocates the buffer, which must be copied before it is freed.
  int len = i2d_PUBKEY(key.get(), &der);
  KeyParts p{keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X), keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y),
             keyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY),
             std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len))};
  OPENSSL_free(der);
  return p;
}

// Verifies a 64-byte r || s signature with the DER public key.
inline bool verifyP1363(std::string_view spki, std::string_view message,
                        std::string_view signature) {
  // Checked first, since both halves are read at fixed offsets.
  if (signature.size() != 64) return false;
  // d2i_PUBKEY moves the pointer it is given, hence a local one.
  const unsigned char* p = u8(spki);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      d2i_PUBKEY(nullptr, &p, long(spki.size())), EVP_PKEY_free);
  if (!pub) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes ownership of both numbers and frees them with itself.
  ECDSA_SIG_set0(sig, BN_bin2bn(u8(signature), 32, nullptr),
                 BN_bin2bn(u8(signature) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER, so the raw pair is repacked.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Compared with 1 because errors can be negative, which would count as true.
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), der, std::size_t(derLen), u8(message), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// The values go in as given, so the caller encodes x, y and d and may pass wrong ones on purpose.
inline std::string jwkText(std::string_view kty, std::string_view crv, std::string_view x,
                           std::string_view y, std::string_view d) {
  return encodeJwkPrivate(jwkPrivate{std::string(kty), std::string(crv), std::string(x),
                                     std::string(y), std::string(d)});
}

// A sealed document for a given plaintext, without the PIN derivation: the
// unlock key is given.
inline portablePayload sealedDocument(std::string_view unlock, std::string_view spki,
                                      std::string_view plaintext,
                                      std::string_view aad = kPortableAAD) {
  // Fixed, so equal inputs give equal documents; outside tests, repeating an IV under one key
  // breaks GCM.
  const std::string iv(12, '\x07');
  portablePayload p = portableTemplate();
  p.KeyUID = "ZANTO-K-000001";
  p.PublicKeySPKI = encodeB64u(spki);
  p.Crypto.Salt = encodeB64u(std::string(16, '\x05'));
  p.Crypto.IV = encodeB64u(iv);
  // Another aad alters only the sealing; the document's own AAD member keeps the template value.
  p.EncryptedPrivateJWK = encodeB64u(gcmSeal(unlock, iv, aad, plaintext));
  return p;
}

// Selects a SHA engine for one scope.
class EngineScope {
 public:
  // The active engine is read before the switch, so nested scopes restore in reverse order.
  explicit EngineScope(sha256::Engine e) : saved_(sha256::activeEngine()) {
    ok_ = sha256::selectEngine(e);
  }
  ~EngineScope() { sha256::selectEngine(saved_); }
  // Ask this before relying on the engine, since the selection can be refused.
  bool ok() const { return ok_; }

 private:
  sha256::Engine saved_;
  bool ok_;
};

inline constexpr sha256::Engine kEngines[] = {sha256::Engine::Portable,
                                              sha256::Engine::ShaExtensions};

// A private directory removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zanto-keys-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, std::string_view content) const {
    std::string file = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    return file;
  }

 private:
  std::string path_;
};

}  // namespace zanto::keytest
