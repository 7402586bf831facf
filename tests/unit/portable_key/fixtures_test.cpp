// The fixture documents sealed by WebCrypto (tests/fixtures/keys): each case
// of cases.json opens or fails with its message.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "key_test_support.h"
#include "portable_key/crypto.h"
#include "portable_key/key_file.h"
#include "support/test_paths.h"

namespace zanto {
namespace {

const std::string kDir = std::string(::zanto::testing::fixturesDir()) + "/keys";

OJson loadCases() {
  std::ifstream in(kDir + "/cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return OJson::parse(text.str());
}

// Runs a case the way the agent would: read the file, then derive from the
// PIN or unlock with the given key, then sign.
Status runCase(const OJson& c) {
  auto file = parsePortableFile(kDir + "/" + c["file"].get<std::string>());
  if (!file) return fail(file.error());
  const std::string op = c["op"];
  if (op == "parse") return {};
  std::string unlock;
  if (op == "derive") {
    auto derived = derivePortableUnlock(c["pin"].get<std::string>(), file->payload);
    if (!derived) return fail(derived.error());
    unlock = *derived;
  } else {
    unlock = *decodeB64u(c["unlock"].get<std::string>());
  }
  auto key = decryptPrivateKey(unlock, file->payload);
  if (!key) return fail(key.error());
  auto sig = signRaw(*key, "fixture challenge");
  if (!sig) return fail(sig.error());
  if (!keytest::verifyP1363(*decodeB64u(file->payload.PublicKeySPKI), "fixture challenge", *sig))
    return fail("signature does not verify");
  return {};
}

TEST(KeyFixtures, EachCaseGivesItsMessage) {
  const OJson cases = loadCases();
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  std::set<std::string> messages;
  for (const auto& c : cases) {
    const std::string name = c["name"], error = c["error"];
    auto got = runCase(c);
    if (error.empty()) {
      EXPECT_TRUE(got) << name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().message, error) << name;
      messages.insert(error);
    }
  }
  // Every message of the reader and of the unlock has its fixture.
  for (const char* m :
       {"invalid ZANTO key size", "key content is not JSON", "unsupported ZANTO key",
        "parametres KDF ZAVORIVA invalides", "sel ZAVORIVA invalide", "PIN ZAVORIVA trop court",
        "PIN ZAVORIVA incorrect", "invalid unlock material", "unsupported portable key crypto",
        "invalid key IV", "invalid encrypted private key", "unlock material refused",
        "private JWK invalid", "private JWK coordinates invalid", "private JWK curve invalid",
        "portable key public/private mismatch"})
    EXPECT_TRUE(messages.count(m)) << "no fixture for " << m;
}

TEST(KeyFixtures, PinAndUnlockKeyAgree) {
  // The web page's derivation of the fixture PIN equals the stored unlock key.
  const OJson cases = loadCases();
  std::string pin, unlock;
  for (const auto& c : cases) {
    if (c["file"] != "valid.zanto" || c["error"] != "") continue;
    if (c["op"] == "derive") pin = c["pin"];
    if (c["op"] == "unlock") unlock = c["unlock"];
  }
  ASSERT_FALSE(pin.empty());
  ASSERT_FALSE(unlock.empty());
  auto file = parsePortableFile(kDir + "/valid.zanto");
  ASSERT_TRUE(file);
  auto derived = derivePortableUnlock(pin, file->payload);
  ASSERT_TRUE(derived) << derived.error().message;
  EXPECT_EQ(encodeB64u(*derived), unlock);
}

}  // namespace
}  // namespace zanto
