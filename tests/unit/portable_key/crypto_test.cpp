/*
 * Follows a P-256 signing key through its portable document: sealed under a PIN, unlocked again
 * and used to sign. The PIN and the document's salt go through PBKDF2 to give a 32-byte unlock
 * key, and that key opens the AES-GCM sealed JWK. Derivation and decryption are separate calls, so
 * most tests skip the slow PBKDF2 step by using a Fixture with a ready unlock key. The tables of
 * bad input expect the exact message of the check that fails, and some entries carry two faults to
 * show which check comes first.
 */
#include "portable_key/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "key_test_support.h"

namespace zanto {
namespace {

using keytest::gcmSeal;
using keytest::jwkText;
using keytest::partsOf;
using keytest::sealedDocument;
using keytest::verifyP1363;

// The DER header of a P-256 SubjectPublicKeyInfo, before 04 || x || y.
constexpr std::string_view kSpkiPrefixHex = "3059301306072a8648ce3d020106082a8648ce3d030107034200";

TEST(PortableCrypto, CreatedDocumentUnlocksWithItsPin) {
  auto key = generatePrivateKey();
  ASSERT_TRUE(key);
  const keytest::KeyParts parts = partsOf(*key);
  auto sealed = encryptPortablePrivate(*key, "correct horse");
  ASSERT_TRUE(sealed) << sealed.error().message;
  const portablePayload& p = sealed->Payload;

  EXPECT_EQ(sealed->PublicSPKI, parts.spki);
  // 26 header bytes, the 04 marker and two 32-byte coordinates: 26 + 1 + 64 = 91.
  EXPECT_EQ(sealed->PublicSPKI.size(), 91u);
  EXPECT_EQ(keytest::fromHex(kSpkiPrefixHex) + "\x04" + parts.x + parts.y, parts.spki);
  EXPECT_EQ(sealed->Unlock.size(), 32u);
  EXPECT_EQ(p.KeyUID, "");
  EXPECT_EQ(p.PublicKeySPKI, encodeB64u(parts.spki));
  // Unpadded base64url turns 3 bytes into 4 characters: 91 bytes are 30 groups and one spare byte,
  // so 120 + 2 = 122. Likewise 22 characters hold the 16-byte salt and 16 hold the 12-byte IV.
  EXPECT_EQ(p.PublicKeySPKI.size(), 122u);
  EXPECT_EQ(p.Crypto.Salt.size(), 22u);
  EXPECT_EQ(p.Crypto.IV.size(), 16u);
  // The compact JWK has 176 bytes and the GCM tag 16; those 192 bytes become 256 characters.
  EXPECT_EQ(p.EncryptedPrivateJWK.size(), 256u);
  // Blanks the four fields that differ from document to document. Whatever remains must equal the
  // template.
  portablePayload fixed = p;
  fixed.PublicKeySPKI = fixed.Crypto.Salt = fixed.Crypto.IV = fixed.EncryptedPrivateJWK = "";
  EXPECT_EQ(toJson(fixed), toJson(portableTemplate()));

  // The unlock material is PBKDF2 of the PIN and the document's salt.
  EXPECT_EQ(sealed->Unlock, pbkdf2SHA256("correct horse", *decodeB64u(p.Crypto.Salt), 310000, 32));
  auto derived = derivePortableUnlock("correct horse", p);
  ASSERT_TRUE(derived) << derived.error().message;
  EXPECT_EQ(*derived, sealed->Unlock);

  // The sealed plaintext is the compact JWK of the key.
  const std::string iv = *decodeB64u(p.Crypto.IV);
  const std::string jwk =
      jwkText("EC", "P-256", encodeB64u(parts.x), encodeB64u(parts.y), encodeB64u(parts.d));
  // GCM gives the same bytes for the same key, IV, associated data and plaintext, so the sealed
  // text can be rebuilt and compared whole.
  EXPECT_EQ(*decodeB64u(p.EncryptedPrivateJWK), gcmSeal(sealed->Unlock, iv, "ZANTO-ZTKEY-V1", jwk));

  auto opened = decryptPrivateKey(*derived, p);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(partsOf(*opened).d, parts.d);

  // The same key and PIN must still draw a new salt and IV, because repeating an IV under one GCM
  // key breaks its protection.
  auto again = encryptPortablePrivate(*key, "correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(again->Payload.Crypto.Salt, p.Crypto.Salt);
  EXPECT_NE(again->Payload.Crypto.IV, p.Crypto.IV);
}

// A fast document (no PIN derivation) for the unlock tests, with a chosen
// plaintext and public key.
struct Fixture {
  // Must stay declared before parts: members are initialised in declaration order, and parts is
  // computed from key.
  PrivateKey key;
  keytest::KeyParts parts;
  std::string unlock = std::string(32, '\x42');

  Fixture() : key(std::move(*generatePrivateKey())), parts(partsOf(key)) {}
  std::string jwk() const {
    return jwkText("EC", "P-256", encodeB64u(parts.x), encodeB64u(parts.y), encodeB64u(parts.d));
  }
  // Seals anew with the current unlock on each call, so a test that wants another unlock key must
  // set it beforehand.
  portablePayload document() const { return sealedDocument(unlock, parts.spki, jwk()); }
};

TEST(PortableCrypto, DerivationChecksInOrder) {
  Fixture f;
  // The document's unlock key is the PIN's derivation at 200000 rounds.
  const std::string pin = "12345678";
  // Must be the salt that sealedDocument writes into the document, or the right PIN would not open
  // it.
  const std::string salt(16, '\x05');
  f.unlock = pbkdf2SHA256(pin, salt, 200000, 32);
  const portablePayload good = [&] {
    portablePayload p = f.document();
    // Can be changed after sealing, since the iteration count is not part of what the seal covers.
    p.Crypto.Iterations = 200000;
    return p;
  }();
  auto with = [&](auto change) {
    portablePayload p = good;
    change(p);
    return p;
  };
  struct Case {
    std::string what;
    portablePayload doc;
    std::string pin;
    std::string error;
  };
  // The counts 199999 and 1000001 lie one step outside the accepted range. The 15-byte salt comes
  // with a 7-byte PIN and yields the salt message, so the salt is checked before the PIN length.
  // Derivation also tries the key on the document, and any failure there is reported as a wrong
  // PIN, even when the cause is a changed curve name.
  const Case cases[] = {
      {"right PIN", good, pin, ""},
      {"199999 iterations", with([](auto& p) { p.Crypto.Iterations = 199999; }), pin,
       "parametres KDF ZAVORIVA invalides"},
      {"1000001 iterations", with([](auto& p) { p.Crypto.Iterations = 1000001; }), pin,
       "parametres KDF ZAVORIVA invalides"},
      {"kdf in lower case", with([](auto& p) { p.Crypto.KDF = "pbkdf2-sha-256"; }), pin,
       "parametres KDF ZAVORIVA invalides"},
      {"salt of 15 bytes, short PIN",
       with([&](auto& p) { p.Crypto.Salt = encodeB64u(salt.substr(1)); }), "1234567",
       "sel ZAVORIVA invalide"},
      {"salt of 17 bytes", with([&](auto& p) { p.Crypto.Salt = encodeB64u(salt + "x"); }), pin,
       "sel ZAVORIVA invalide"},
      {"salt not base64", with([](auto& p) { p.Crypto.Salt = "*"; }), pin, "sel ZAVORIVA invalide"},
      {"PIN of 7 bytes", good, "1234567", "PIN ZAVORIVA trop court"},
      {"wrong PIN", good, "12345679", "PIN ZAVORIVA incorrect"},
      {"damaged document", with([](auto& p) { p.Crypto.Curve = "P-384"; }), pin,
       "PIN ZAVORIVA incorrect"},
  };
  for (const auto& c : cases) {
    auto got = derivePortableUnlock(c.pin, c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, f.unlock);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
    }
  }
}

TEST(PortableCrypto, IterationBoundsAndMultiBytePins) {
  // Four two-byte characters are eight bytes: long enough.
  const std::string pin = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  // Both ends of the range are themselves accepted.
  for (int iterations : {200000, 1000000}) {
    Fixture f;
    f.unlock = pbkdf2SHA256(pin, std::string(16, '\x05'), iterations, 32);
    portablePayload p = f.document();
    p.Crypto.Iterations = iterations;
    auto got = derivePortableUnlock(pin, p);
    ASSERT_TRUE(got) << iterations << ": " << got.error().message;
    EXPECT_EQ(*got, f.unlock);
  }
}

TEST(PortableCrypto, UnlockChecksInOrder) {
  Fixture f;
  Fixture other;
  const std::string x = encodeB64u(f.parts.x), y = encodeB64u(f.parts.y), d = encodeB64u(f.parts.d);
  // Seals any plaintext correctly, so these cases get past decryption and fail in the checks on
  // the JWK.
  auto sealing = [&](const std::string& plaintext) {
    return sealedDocument(f.unlock, f.parts.spki, plaintext);
  };
  // Alters fields around the sealed key without sealing again.
  auto with = [&](auto change) {
    portablePayload p = f.document();
    change(p);
    return p;
  };
  // A point off the curve: y + 1.
  std::string yOff = f.parts.y;
  // Adds 1 to a big-endian number inside the loop condition: a byte that wraps to zero carries
  // into the one before it, so an ending of 12 FF becomes 13 00. Any x has at most two matching y
  // values, y and its negative, so y + 1 misses the curve but for a negligible chance.
  for (int i = 31; i >= 0 && ++yOff[i] == '\0'; --i) {
  }
  struct Case {
    std::string what;
    portablePayload doc;
    std::string unlock;
    std::string error;
  };
  // Lengths are exact: d with a leading zero byte is the same number but is refused at 33 bytes.
  // Coordinates of the right length can still fail as a curve point, as with an x of all FF bytes,
  // which exceeds the field prime. The last cases open properly and fail when the JWK's point is
  // compared with the document's public key.
  const Case cases[] = {
      {"genuine", f.document(), f.unlock, ""},
      {"empty aad stands for the default", with([](auto& p) { p.Crypto.AAD = ""; }), f.unlock, ""},
      {"unlock of 31 bytes", f.document(), f.unlock.substr(1), "invalid unlock material"},
      {"unlock of 33 bytes", f.document(), f.unlock + "x", "invalid unlock material"},
      {"P-384 with a bad IV too", with([](auto& p) {
         // Two faults at once: the curve is reported, so it is checked before the IV.
         p.Crypto.Curve = "P-384";
         p.Crypto.IV = "";
       }),
       f.unlock, "unsupported portable key crypto"},
      {"other cipher", with([](auto& p) { p.Crypto.Cipher = "AES-128-GCM"; }), f.unlock,
       "unsupported portable key crypto"},
      {"kdf and iterations not looked at", with([](auto& p) {
         // Decryption receives a finished unlock key, so the derivation settings have no bearing
         // on it.
         p.Crypto.KDF = "";
         p.Crypto.Iterations = 0;
       }),
       f.unlock, ""},
      {"IV of 11 bytes", with([](auto& p) { p.Crypto.IV = encodeB64u(std::string(11, 'i')); }),
       f.unlock, "invalid key IV"},
      {"IV not base64", with([](auto& p) { p.Crypto.IV = "a"; }), f.unlock, "invalid key IV"},
      {"sealed key not base64", with([](auto& p) { p.EncryptedPrivateJWK = "***"; }), f.unlock,
       "invalid encrypted private key"},
      {"wrong unlock", f.document(), std::string(32, '\x43'), "unlock material refused"},
      {"aad changed", with([](auto& p) { p.Crypto.AAD = "ZANTO-ZTKEY-V2"; }), f.unlock,
       "unlock material refused"},
      {"sealed with another aad", sealedDocument(f.unlock, f.parts.spki, f.jwk(), "OTHER"),
       f.unlock, "unlock material refused"},
      {"sealed bytes shorter than a tag",
       with([](auto& p) { p.EncryptedPrivateJWK = encodeB64u("short"); }), f.unlock,
       "unlock material refused"},
      {"plaintext not JSON", sealing("{\"kty\":"), f.unlock, "private JWK invalid"},
      {"kty RSA", sealing(jwkText("RSA", "P-256", x, y, d)), f.unlock, "private JWK invalid"},
      {"crv P-384", sealing(jwkText("EC", "P-384", x, y, d)), f.unlock, "private JWK invalid"},
      {"x of the wrong type", sealing(R"({"kty":"EC","crv":"P-256","x":1})"), f.unlock,
       "private JWK invalid"},
      {"x of 31 bytes", sealing(jwkText("EC", "P-256", encodeB64u(f.parts.x.substr(1)), y, d)),
       f.unlock, "private JWK coordinates invalid"},
      {"d of 33 bytes",
       sealing(jwkText("EC", "P-256", x, y, encodeB64u(std::string(1, '\0') + f.parts.d))),
       f.unlock, "private JWK coordinates invalid"},
      {"y not base64", sealing(jwkText("EC", "P-256", x, "*", d)), f.unlock,
       "private JWK coordinates invalid"},
      {"d missing", sealing(R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + "\"}"),
       f.unlock, "private JWK coordinates invalid"},
      {"d all zero", sealing(jwkText("EC", "P-256", x, y, encodeB64u(std::string(32, '\0')))),
       f.unlock, "private JWK curve invalid"},
      {"point off the curve", sealing(jwkText("EC", "P-256", x, encodeB64u(yOff), d)), f.unlock,
       "private JWK curve invalid"},
      {"x beyond the field",
       sealing(jwkText("EC", "P-256", encodeB64u(std::string(32, '\xFF')), y, d)), f.unlock,
       "private JWK curve invalid"},
      {"public key of another key",
       with([&](auto& p) { p.PublicKeySPKI = encodeB64u(other.parts.spki); }), f.unlock,
       "portable key public/private mismatch"},
      {"public key cut short",
       with([&](auto& p) { p.PublicKeySPKI = encodeB64u(f.parts.spki.substr(0, 90)); }), f.unlock,
       "portable key public/private mismatch"},
      {"public key not base64", with([](auto& p) { p.PublicKeySPKI = "*"; }), f.unlock,
       "portable key public/private mismatch"},
  };
  for (const auto& c : cases) {
    auto got = decryptPrivateKey(c.unlock, c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(partsOf(*got).d, f.parts.d) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
    }
  }
}

TEST(PortableCrypto, PrivateScalarIsNotMultipliedOut) {
  // Another key's d under this key's x and y: the document's own public key
  // matches, so the unlock succeeds; the checks are the ones listed.
  Fixture f, other;
  const std::string plaintext = jwkText("EC", "P-256", encodeB64u(f.parts.x), encodeB64u(f.parts.y),
                                        encodeB64u(other.parts.d));
  auto got = decryptPrivateKey(f.unlock, sealedDocument(f.unlock, f.parts.spki, plaintext));
  ASSERT_TRUE(got) << got.error().message;
  // Both values come back as they stood in the JWK; d is not used to recompute the point.
  EXPECT_EQ(partsOf(*got).d, other.parts.d);
  EXPECT_EQ(partsOf(*got).x, f.parts.x);
}

TEST(PortableCrypto, SignaturesAreFixedSizeAndFresh) {
  Fixture f;
  // A set keeps one copy of equal signatures, so 2000 entries at the end prove that no signature
  // of this one message was repeated.
  std::set<std::string> seen;
  int shortR = 0, shortS = 0;
  // About one signature in 128 has r or s below 2^248; 2000 make sure both
  // kinds occur and are verified in their padded form.
  for (int i = 0; i < 2000; ++i) {
    auto sig = signRaw(f.key, "challenge");
    ASSERT_TRUE(sig) << sig.error().message;
    ASSERT_EQ(sig->size(), 64u);
    ASSERT_TRUE(verifyP1363(f.parts.spki, "challenge", *sig)) << i;
    // r fills bytes 0 to 31 and s bytes 32 to 63, both big-endian, so a zero first byte marks a
    // value that needed padding. At about 1 in 256, some 8 of the 2000 should have a short r.
    if ((*sig)[0] == '\0') ++shortR;
    if ((*sig)[32] == '\0') ++shortS;
    seen.insert(*sig);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_GT(shortR, 0);
  EXPECT_GT(shortS, 0);
  EXPECT_FALSE(verifyP1363(f.parts.spki, "challengf", *signRaw(f.key, "challenge")));
  auto empty = signRaw(f.key, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verifyP1363(f.parts.spki, "", *empty));
  // A default-constructed key holds nothing to sign with and must give an error.
  EXPECT_FALSE(signRaw(PrivateKey(), "x"));
}

TEST(PortableCrypto, UnlockedKeySigns) {
  Fixture f;
  auto key = decryptPrivateKey(f.unlock, f.document());
  ASSERT_TRUE(key);
  auto sig = signRaw(*key, "message \xC3\xA9");
  ASSERT_TRUE(sig);
  // Checked against the public key from before sealing, which shows that the key survived the
  // round trip.
  EXPECT_TRUE(verifyP1363(f.parts.spki, "message \xC3\xA9", *sig));
}

}  // namespace
}  // namespace zanto
