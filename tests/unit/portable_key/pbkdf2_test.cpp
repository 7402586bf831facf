// SHA-256 and PBKDF2 on each engine: published vectors, then agreement with
// OpenSSL over inputs that cross every block and padding boundary.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/text.h"
#include "key_test_support.h"
#include "portable_key/crypto.h"
#include "portable_key/sha256.h"

namespace zanto {
namespace {

using keytest::EngineScope;
using keytest::fromHex;

// The engine under test is the test parameter. The scope lives as long as the fixture object,
// which gtest builds anew for each test, so the choice covers the whole test body.
class PerEngine : public ::testing::TestWithParam<sha256::Engine> {
 protected:
  void SetUp() override {
    scope_ = std::make_unique<EngineScope>(GetParam());
    // A skip raised in SetUp keeps the test body from running, so the portable engine is never
    // tested under the other engine's name.
    if (!scope_->ok()) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
  std::unique_ptr<EngineScope> scope_;
};

// gtest needs parameter names that are unique and free of punctuation. Any engine other than
// Portable gets the second name, so a third engine would need its own label here.
std::string engineLabel(const ::testing::TestParamInfo<sha256::Engine>& p) {
  return p.param == sha256::Engine::Portable ? "Portable" : "ShaExtensions";
}

INSTANTIATE_TEST_SUITE_P(Engines, PerEngine, ::testing::ValuesIn(keytest::kEngines), engineLabel);

std::string opensslPbkdf2(std::string_view pw, std::string_view salt, int iterations, int len) {
  // The buffer has its full length before the call because OpenSSL writes straight into it.
  std::string out(static_cast<std::size_t>(len), '\0');
  PKCS5_PBKDF2_HMAC(pw.data(), int(pw.size()), keytest::u8(salt), int(salt.size()), iterations,
                    EVP_sha256(), len, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string randomText(std::size_t n) {
  std::string s(n, '\0');
  // Length zero asks for no random bytes and gives an empty string, which the callers use as a
  // real case.
  if (n) RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n));
  return s;
}

TEST_P(PerEngine, Sha256Vectors) {
  struct Case {
    std::string in, hex;
  };
  // The 56-byte message needs 65 bytes with its marker and length field, so padding spills into a
  // second block. A million bytes is exactly 15625 blocks, so padding takes a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexLower(sha256::digest(c.in)), c.hex) << c.in.size();
}

TEST_P(PerEngine, Sha256AgreesWithOpenSSLAcrossBoundaries) {
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string data = randomText(n);
    unsigned char want[SHA256_DIGEST_LENGTH];
    SHA256(keytest::u8(data), data.size(), want);
    ASSERT_EQ(sha256::digest(data), std::string(reinterpret_cast<char*>(want), sizeof want))
        << "length " << n;
    // Fed in uneven pieces, the hasher must buffer across blocks.
    sha256::Hasher h;
    // The step and the piece length are the same expression on the same offset, so pieces adjoin
    // without gap or overlap: 1, 2, 4, 8, 16, 32, then 27 bytes from offset 63. substr cuts the
    // last one at the end. With n = 0 there is no update at all.
    for (std::size_t at = 0; at < n; at += 1 + at % 37)
      h.update(std::string_view(data).substr(at, 1 + at % 37));
    unsigned char got[sha256::kDigestSize];
    h.finish(got);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof want)) << "pieces, length " << n;
  }
}

// An output of 64 bytes takes two 32-byte digests, so the block counter is covered too.
TEST_P(PerEngine, Pbkdf2ReproducesRfc7914Vectors) {
  EXPECT_EQ(pbkdf2SHA256("passwd", "salt", 1, 64),
            fromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  EXPECT_EQ(pbkdf2SHA256("Password", "NaCl", 80000, 64),
            fromHex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                    "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"));
}

TEST_P(PerEngine, Pbkdf2AgreesWithOpenSSL) {
  // Passwords around the HMAC block (hashed beyond 64 bytes), salts that
  // push the first HMAC across a block, outputs cut inside a block.
  const std::size_t passwords[] = {0, 1, 8, 55, 63, 64, 65, 200};
  // The first inner hash adds a 4-byte counter and 9 bytes of minimum padding to the salt: 51 + 13
  // = 64 fills a block exactly, 52 spills over.
  const std::size_t salts[] = {0, 16, 51, 52, 55, 56, 119};
  // 100 bytes is three whole digests and 4 bytes of a fourth.
  const int lengths[] = {1, 31, 32, 33, 64, 100};
  const int iterations[] = {1, 2, 3, 1000};
  for (std::size_t pw : passwords)
    for (std::size_t salt : salts) {
      // Drawn once per pair of sizes, so the runs over lengths and counts share the same inputs.
      const std::string p = randomText(pw), s = randomText(salt);
      for (int len : lengths)
        for (int it : iterations)
          ASSERT_EQ(pbkdf2SHA256(p, s, it, len), opensslPbkdf2(p, s, it, len))
              << "password " << pw << " salt " << salt << " length " << len << " iterations " << it;
    }
}

TEST_P(PerEngine, Pbkdf2AtTheDocumentCount) {
  const std::string pin = "12345678", salt = randomText(16);
  EXPECT_EQ(pbkdf2SHA256(pin, salt, 310000, 32), opensslPbkdf2(pin, salt, 310000, 32));
}

// Both arguments are signed, so negative values are tried beside zero; the answer is an empty
// string.
TEST(Pbkdf2, CountOrLengthBelowOneGivesNothing) {
  EXPECT_EQ(pbkdf2SHA256("password", "salt", 0, 32), "");
  EXPECT_EQ(pbkdf2SHA256("password", "salt", -5, 32), "");
  EXPECT_EQ(pbkdf2SHA256("password", "salt", 1, 0), "");
  EXPECT_EQ(pbkdf2SHA256("password", "salt", 1, -1), "");
}

TEST(Sha256Engine, SelectionFollowsTheCpu) {
  EngineScope keep(sha256::activeEngine());
  EXPECT_TRUE(sha256::selectEngine(sha256::Engine::Portable));
  EXPECT_EQ(sha256::activeEngine(), sha256::Engine::Portable);
  // The return value must tell whether the switch took place. Portable was selected just before,
  // so on a CPU without the extensions the refused call has to leave Portable active.
  EXPECT_EQ(sha256::selectEngine(sha256::Engine::ShaExtensions), sha256::shaExtensionsAvailable());
  EXPECT_EQ(sha256::activeEngine() == sha256::Engine::ShaExtensions,
            sha256::shaExtensionsAvailable());
}

}  // namespace
}  // namespace zanto
