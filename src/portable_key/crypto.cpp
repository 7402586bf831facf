/*
 * Seals a P-256 private key under a PIN, opens it again and signs with it, using OpenSSL for all
 * but the SHA-256 work inside PBKDF2. Sealing stretches the PIN and a salt into 32 bytes of unlock
 * material, writes the key as a JWK and encrypts that with AES-256-GCM. Opening reverses the
 * steps, then tests the recovered numbers against the curve and the document's public key.
 * derivePortableUnlock proves a PIN by running the whole of decryptPrivateKey, so a caller can
 * keep the unlock material and open the document later without the PIN.
 */
#include "portable_key/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "core/util.h"
#include "portable_key/sha256.h"

namespace zanto {
namespace {

// Width in bytes of x, y and the scalar d, and also of r and s in a signature.
constexpr std::size_t kCoordinateSize = 32;
constexpr std::size_t kTagSize = 16;
// OpenSSL's own name for the curve that the key document calls "P-256". isP256 compares against
// this exact spelling, so the two names are not interchangeable.
constexpr const char* kGroupName = "prime256v1";

// One deleter for the OpenSSL types held in Owned. Numbers go through BN_clear_free because
// keyNumber may be holding the private scalar; the unsigned char overload is for buffers that
// OpenSSL allocated itself, such as the DER from i2d_PUBKEY.
struct Free {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The message of OpenSSL's latest error, prefixed with what failed; the
// queue is left empty for the next caller on this thread.
std::string opensslError(std::string_view what) {
  std::string out(what);
  // Zero means that nothing was queued; the caller then gets the bare text of what failed.
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Big-endian, left-padded to 32 bytes.
Result<std::string> keyNumber(const PrivateKey& key, const char* name) {
  // With a null pointer passed in, OpenSSL allocates the number, and the caller must free it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &raw) != 1) return fail(opensslError("EC key export"));
  Owned<BIGNUM> bn(raw);
  std::string out(kCoordinateSize, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordinateSize) < 0)
    return fail(opensslError("EC key export"));
  return out;
}

// Returns the ciphertext followed by the 16-byte tag, the layout gcmOpen expects: a 176-byte JWK
// becomes 192 bytes. The key must be 32 bytes long, since OpenSSL reads that many without seeing
// the view's size. An IV must not be used twice with the same key, which is why
// encryptPortablePrivate draws a fresh salt and IV for each call.
Result<std::string> gcmSeal(std::string_view key, std::string_view iv, std::string_view aad,
                            std::string_view plaintext) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The order matters: choose the cipher, set the IV length, and only then hand over key and IV,
  // because the IV is read at the length set before.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1)
    return fail(opensslError("AES-256-GCM setup"));
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int total = 0;
  // An update with a null output feeds the additional data, which is authenticated but not
  // encrypted. It has to come before the plaintext.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, bytes(plaintext), int(plaintext.size())) != 1)
    return fail(opensslError("AES-256-GCM seal"));
  total = n;
  // GCM is a stream mode, so the final call adds no bytes; it completes the tag, which can be
  // fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plaintext.size()) != 1)
    return fail(opensslError("AES-256-GCM seal"));
  return out;
}

// The plaintext of a sealed value, or "unlock material refused" when it
// does not authenticate; a failed set-up passes its own error.
Result<std::string> gcmOpen(std::string_view key, std::string_view iv, std::string_view aad,
                            std::string_view sealed) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1)
    return fail(opensslError("AES-256-GCM setup"));
  // Anything shorter than a tag cannot be split below: the subtraction would wrap round to a huge
  // size.
  if (sealed.size() < kTagSize) return fail("unlock material refused");
  const std::size_t bodySize = sealed.size() - kTagSize;
  std::string out(bodySize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[kTagSize];
  // Copied because the control call takes a non-const pointer.
  std::memcpy(tag, sealed.data() + bodySize, kTagSize);
  int n = 0;
  bool ok = EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &n, bytes(sealed), int(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  int last = 0;
  // The tag is compared here. Until this call succeeds, the bytes in out are unauthenticated and
  // must not leave the function.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), o + n, &last) == 1;
  if (!ok) {
    // A refused tag is an expected outcome, so leftover queue entries are dropped; otherwise a
    // later opensslError on this thread could report them as its own cause.
    ERR_clear_error();
    wipe(out);
    return fail("unlock material refused");
  }
  return out;
}

// d nonzero, both coordinates field elements, and (x, y) on the curve.
bool onCurve(std::string_view x, std::string_view y, std::string_view d) {
  // Every byte of d is folded in without an early exit, so the loop's length does not depend on
  // where the first nonzero byte stands.
  unsigned char any = 0;
  for (char c : d) any |= static_cast<unsigned char>(c);
  if (any == 0) return false;
  Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Owned<BN_CTX> ctx(BN_CTX_new());
  Owned<BIGNUM> p(BN_new()), bx(BN_bin2bn(bytes(x), int(x.size()), nullptr)),
      by(BN_bin2bn(bytes(y), int(y.size()), nullptr));
  if (!group || !ctx || !p || !bx || !by) return false;
  Owned<EC_POINT> point(EC_POINT_new(group.get()));
  // Coordinates are compared with the field prime p first, because a value of p or more would be a
  // second spelling of a smaller field element. Setting the point can itself fail for a pair off
  // the curve, which gives false like the explicit test after it.
  bool ok = point && EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get()) == 1 &&
            BN_cmp(bx.get(), p.get()) < 0 && BN_cmp(by.get(), p.get()) < 0 &&
            EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(),
                                            ctx.get()) == 1 &&
            EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

// The key pair exactly as read: d is not multiplied out against (x, y).
Result<PrivateKey> keyFromCoordinates(std::string_view x, std::string_view y, std::string_view d) {
  // SEC1 uncompressed form, 1 + 32 + 32 = 65 bytes. The copies below read 32 bytes from each
  // argument unchecked; decryptPrivateKey has tested the lengths by then.
  unsigned char point[1 + 2 * kCoordinateSize];
  point[0] = 0x04;  // uncompressed
  std::memcpy(point + 1, x.data(), kCoordinateSize);
  std::memcpy(point + 1 + kCoordinateSize, y.data(), kCoordinateSize);
  // OSSL_PARAM integers are in the machine's byte order.
  unsigned char scalar[kCoordinateSize];
  for (std::size_t i = 0; i < kCoordinateSize; ++i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Reverses the big-endian scalar: for d = 1 the last byte, 01, lands in scalar[0].
    scalar[i] = static_cast<unsigned char>(d[kCoordinateSize - 1 - i]);
#else
    scalar[i] = static_cast<unsigned char>(d[i]);
#endif
  }
  // The array only points at point and scalar, so both must stay intact until EVP_PKEY_fromdata
  // has built the key; the scalar is wiped right after that.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar, sizeof scalar),
      OSSL_PARAM_construct_end()};
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) == 1;
  OPENSSL_cleanse(scalar, sizeof scalar);
  if (!ok) return fail(opensslError("EC key import"));
  return PrivateKey(raw);
}

// A null key gives false. The test guards keyNumber's fixed 32-byte width and the curve name
// written to the document.
bool isP256(const PrivateKey& key) {
  char name[64] = {};
  std::size_t len = 0;
  const bool ok = key && EVP_PKEY_is_a(key.get(), "EC") &&
                  EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name,
                                                 sizeof name, &len) == 1 &&
                  std::string_view(name, len) == kGroupName;
  ERR_clear_error();
  return ok;
}

}  // namespace

// A moved-from or default key holds null, which EVP_PKEY_free accepts.
PrivateKey::~PrivateKey() {
  EVP_PKEY_free(key_);
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this test, a self-move would free the key and then keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

// Each copy of the record owns its own Unlock string and wipes it here; early returns in
// encryptPortablePrivate rely on this too.
EncryptedKey::~EncryptedKey() {
  wipe(Unlock);
}

// Computes the output in 32-byte blocks, each the XOR of a chain of HMAC values. Its cost grows
// with iterations times the number of blocks; the 32 bytes of unlock material take exactly one
// block.
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         int length) {
  if (iterations < 1 || length < 1) return {};
  namespace sha = sha256;
  unsigned char key[sha::kBlockSize] = {};
  // HMAC's key rule: more than 64 bytes is hashed first, 64 or fewer is used as is. A 65-byte
  // password becomes its 32-byte digest followed by 32 zeros.
  if (password.size() > sha::kBlockSize) {
    sha::Hasher h;
    h.update(password);
    h.finish(key);
  } else {
    std::memcpy(key, password.data(), password.size());
  }
  // The HMAC key blocks are absorbed once; every block and iteration
  // resumes from these two states.
  unsigned char pad[sha::kBlockSize];
  sha::State inner = sha::kInitialState, outer = sha::kInitialState;
  for (std::size_t i = 0; i < sha::kBlockSize; ++i) pad[i] = key[i] ^ 0x36;
  sha::compress(inner, pad, 1);
  for (std::size_t i = 0; i < sha::kBlockSize; ++i) pad[i] = key[i] ^ 0x5c;
  sha::compress(outer, pad, 1);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);

  std::string out(static_cast<std::size_t>(length), '\0');
  unsigned char u[sha::kDigestSize];
  unsigned char t[sha::kDigestSize];
  // Block numbers start at 1, as PBKDF2 requires, and enter the hash as four big-endian bytes
  // after the salt.
  for (std::uint32_t block = 1, at = 0; at < out.size(); ++block, at += sha::kDigestSize) {
    const unsigned char index[4] = {
        static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    {
      // Resumes after the pad block; the 64 bytes already absorbed are passed along because
      // SHA-256's closing padding encodes the total message length.
      sha::Hasher h(inner, sha::kBlockSize);
      h.update(salt);
      h.update(std::string_view(reinterpret_cast<const char*>(index), sizeof index));
      h.finish(u);
    }
    {
      sha::Hasher h(outer, sha::kBlockSize);
      h.update(std::string_view(reinterpret_cast<const char*>(u), sizeof u));
      h.finish(u);
    }
    // The block's result starts as the first HMAC value, and hmacIterate is then given the full
    // iteration count, not one less.
    std::memcpy(t, u, sizeof t);
    sha::hmacIterate(inner, outer, u, t, iterations);
    // The last block may be cut short: with length 40 the second block supplies only 8 bytes.
    std::memcpy(out.data() + at, t, std::min<std::size_t>(sizeof t, out.size() - at));
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  return out;
}

Result<PrivateKey> generatePrivateKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return fail(opensslError("P-256 key generation"));
  return PrivateKey(key);
}

// The encoding doubles as the key's identity: decryptPrivateKey compares it byte for byte with the
// stored one. For P-256 it is a 26-byte header plus the 65-byte point, 91 bytes.
Result<std::string> publicKeySPKI(const PrivateKey& key) {
  if (!key) return fail("no key");
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return fail(opensslError("SubjectPublicKeyInfo encoding"));
  Owned<unsigned char> owned(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
}

// Cheap tests of the document and PIN come before the costly derivation. The iteration limits are
// inclusive and also bound how long a document can keep the caller busy.
Result<std::string> derivePortableUnlock(std::string_view pin, const portablePayload& payload) {
  const portableCrypto& c = payload.Crypto;
  if (c.KDF != kPortableKDF || c.Iterations < kMinUnlockIterations ||
      c.Iterations > kMaxUnlockIterations)
    return fail("parametres KDF ZAVORIVA invalides");
  auto salt = decodeB64u(c.Salt);
  if (!salt || salt->size() != kSaltSize) return fail("sel ZAVORIVA invalide");
  // Counts bytes, not characters: an accented letter in UTF-8 counts as two.
  if (pin.size() < kMinPinBytes) return fail("PIN ZAVORIVA trop court");
  std::string unlock = pbkdf2SHA256(pin, *salt, static_cast<int>(c.Iterations), kUnlockSize);
  // The opened key is dropped at once, as only success matters. Any failure inside, a damaged
  // document included, is reported as a wrong PIN.
  if (!decryptPrivateKey(unlock, payload)) {
    wipe(unlock);
    return fail("PIN ZAVORIVA incorrect");
  }
  return unlock;
}

// Fills a copy of the template. KeyUID stays empty, and parsePortableFile refuses an empty one, so
// the caller must set it before the document is written.
Result<EncryptedKey> encryptPortablePrivate(const PrivateKey& key, std::string_view pin) {
  if (!isP256(key)) return fail("private key is not a P-256 key");
  auto salt = randomBytes(kSaltSize);
  if (!salt) return fail(salt.error());
  auto iv = randomBytes(kIVSize);
  if (!iv) return fail(iv.error());
  EncryptedKey sealedKey;
  sealedKey.Unlock = pbkdf2SHA256(pin, *salt, kPortableIterations, kUnlockSize);

  auto x = keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return fail(x.error());
  auto y = keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return fail(y.error());
  auto d = keyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!d) return fail(d.error());
  jwkPrivate jwk{"EC", std::string(kPortableCurve), encodeB64u(*x), encodeB64u(*y), encodeB64u(*d)};
  wipe(*d);
  std::string plaintext = encodeJwkPrivate(jwk);
  wipe(jwk);
  // The additional data is the same string the template stores in crypto.aad, so decryptPrivateKey
  // can rebuild it from the document.
  auto sealed = gcmSeal(sealedKey.Unlock, *iv, kPortableAAD, plaintext);
  wipe(plaintext);
  if (!sealed) return fail(sealed.error());

  auto spki = publicKeySPKI(key);
  if (!spki) return fail(spki.error());
  sealedKey.PublicSPKI = *spki;
  sealedKey.Payload = portableTemplate();
  sealedKey.Payload.PublicKeySPKI = encodeB64u(*spki);
  sealedKey.Payload.Crypto.Salt = encodeB64u(*salt);
  sealedKey.Payload.Crypto.IV = encodeB64u(*iv);
  sealedKey.Payload.EncryptedPrivateJWK = encodeB64u(*sealed);
  return sealedKey;
}

// Goes from the outer form to the inner content: parameters, decryption, JWK fields, curve
// membership, then the public key. Callers can see these messages, so moving a test changes which
// one a damaged document yields.
Result<PrivateKey> decryptPrivateKey(std::string_view unlock, const portablePayload& payload) {
  const portableCrypto& c = payload.Crypto;
  if (unlock.size() != kUnlockSize) return fail("invalid unlock material");
  if (c.Curve != kPortableCurve || c.Cipher != kPortableCipher)
    return fail("unsupported portable key crypto");
  auto iv = decodeB64u(c.IV);
  if (!iv || iv->size() != kIVSize) return fail("invalid key IV");
  auto sealed = decodeB64u(payload.EncryptedPrivateJWK);
  if (!sealed) return fail("invalid encrypted private key");
  // The stored text is what gets authenticated: if it differs from the one used in sealing, the
  // tag fails.
  const std::string_view aad = c.AAD.empty() ? kPortableAAD : std::string_view(c.AAD);
  auto plaintext = gcmOpen(unlock, *iv, aad, *sealed);
  if (!plaintext) return fail(plaintext.error());

  auto jwk = decodeJwkPrivate(*plaintext);
  wipe(*plaintext);
  if (!jwk) return fail("private JWK invalid");
  // From here on every way out wipes the JWK and the decoded scalar.
  struct Scrub {
    jwkPrivate& jwk;
    std::string d;
    ~Scrub() {
      wipe(jwk);
      wipe(d);
    }
  } scrub{*jwk, {}};
  if (jwk->Kty != "EC" || jwk->Crv != kPortableCurve) return fail("private JWK invalid");
  auto x = decodeB64u(jwk->X);
  auto y = decodeB64u(jwk->Y);
  auto d = decodeB64u(jwk->D);
  // The scalar moves into the guard, so later lines must read scrub.d and not *d.
  if (d) scrub.d = std::move(*d);
  if (!x || !y || !d || x->size() != kCoordinateSize || y->size() != kCoordinateSize ||
      scrub.d.size() != kCoordinateSize)
    return fail("private JWK coordinates invalid");
  if (!onCurve(*x, *y, scrub.d)) return fail("private JWK curve invalid");

  auto key = keyFromCoordinates(*x, *y, scrub.d);
  if (!key) return fail(key.error());
  auto spki = publicKeySPKI(*key);
  if (!spki) return fail(spki.error());
  // public_key_spki lies outside the encrypted part and the GCM tag does not cover it; this
  // comparison ties it to the sealed x and y.
  auto stored = decodeB64u(payload.PublicKeySPKI);
  if (!stored || !constantTimeEqual(*spki, *stored))
    return fail("portable key public/private mismatch");
  return key;
}

// Hashes the message, lets OpenSSL make a DER signature, then unpacks that into fixed-width r and
// s.
Result<std::string> signRaw(const PrivateKey& key, std::string_view message) {
  if (!key) return fail("no key");
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLen = 0;
  if (EVP_Digest(message.data(), message.size(), hash, &hashLen, EVP_sha256(), nullptr) != 1)
    return fail(opensslError("SHA-256"));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::size_t derLen = 0;
  // With a null output this call only reports the largest possible size. The second call sets
  // derLen to the real length, which may be smaller, and the parser below uses that.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLen, hash, hashLen) != 1)
    return fail(opensslError("ECDSA signature"));
  std::string der(derLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen, hash,
                    hashLen) != 1)
    return fail(opensslError("ECDSA signature"));
  // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
  const unsigned char* p = bytes(der);
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return fail(opensslError("ECDSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and stay valid only while it lives.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(kSignatureSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // DER drops leading zero bytes, so r or s may be shorter than 32 bytes; a 31-byte r gets one
  // zero in front, keeping s at offset 32.
  if (BN_bn2binpad(r, o, kCoordinateSize) < 0 ||
      BN_bn2binpad(s, o + kCoordinateSize, kCoordinateSize) < 0)
    return fail("ECDSA signature: value out of range");
  return out;
}

}  // namespace zanto
