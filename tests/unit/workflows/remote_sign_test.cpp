#include "workflows/remote_sign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/change_signal.h"
#include "portable_key/key_test_support.h"
#include "workflows/local_trust.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

constexpr const char* kPin = "correct horse 42";
constexpr const char* kChallenge = "login challenge 5f1e09";

class RemoteSignTest : public testing::WorkflowEnv {
 protected:
  testing::SealedKey key = testing::sealKey("ZANTO-K-100001", kPin);

  // The base must run first, since it prepares the simulated Mac and the paired origin. plugVolume
  // comes before putKey, which writes into the volume's folder without creating it. The file is
  // Anna-Berg-ZANTO-K-100001.zanto, and the dialogs show that owner as "Anna Berg".
  void SetUp() override {
    WorkflowEnv::SetUp();
    plugVolume("KEYS");
    putKey("KEYS", "Anna-Berg", key);
  }
  // Checks the decoded signature with the given key's own public part, so a signature made by
  // another key fails. Text that does not decode also counts as a failed check.
  bool verifies(const testing::SealedKey& k, const RemoteSignResult& r,
                const std::string& message) {
    auto sig = decodeB64u(r.Signature);
    return sig && keytest::verifyP1363(k.spki, message, *sig);
  }
};

TEST_F(RemoteSignTest, TrustedKeySignsWithoutDialog) {
  trust(key);
  auto r = signPortableRemote({"ZANTO-K-999999", key.uid}, kChallenge, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->KeyUID, key.uid);
  EXPECT_FALSE(r->PinPrompted);
  EXPECT_TRUE(verifies(key, *r, kChallenge));
  EXPECT_FALSE(verifies(key, *r, std::string(kChallenge) + "!"));
  EXPECT_EQ(toJson(*r).dump(), R"({"key_uid":"ZANTO-K-100001","pin_prompted":false,"signature":")" +
                                   r->Signature + R"(","trusted":true})");
  EXPECT_TRUE(desk().dialogs().empty());
  EXPECT_EQ(newLinesStarting({"REMOTE", "ZAVORIVA TRUSTED"}),
            std::vector<std::string>{"REMOTE CHALLENGE SIGNED key=\"ZANTO-K-100001\""});
}

TEST_F(RemoteSignTest, PinAskedOnceThenTheKeyIsTrusted) {
  desk().answer(std::string("  ") + kPin + " ");
  auto first = signPortableRemote({key.uid}, kChallenge, true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->PinPrompted);
  EXPECT_TRUE(verifies(key, *first, kChallenge));
  auto shown = desk().dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].prompt,
            "Saisissez le PIN de votre ZAVORIVA - Anna Berg. Il ne sera demande qu'une seule fois "
            "sur ce Mac.");
  EXPECT_EQ(shown[0].title, "ZANTO Sorvane");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Annuler", "Valider"}));
  EXPECT_EQ(shown[0].defaultButton, "Valider");
  EXPECT_TRUE(shown[0].hiddenAnswer);
  // The trust record holds the unlock key derived from the trimmed PIN.
  EXPECT_EQ(trustRecord(key.uid), key.unlock);
  EXPECT_EQ(
      newLinesStarting({"REMOTE", "ZAVORIVA TRUSTED"}),
      (std::vector<std::string>{"ZAVORIVA TRUSTED key=\"ZANTO-K-100001\" store=macOS Keychain",
                                "REMOTE CHALLENGE SIGNED key=\"ZANTO-K-100001\""}));

  auto second = signPortableRemote({key.uid}, kChallenge, true);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->PinPrompted);
  EXPECT_EQ(desk().dialogs().size(), 1u) << "no second dialog";
  expectNowhere(kPin);
  expectNowhere(encodeStdBase64(key.unlock));
}

TEST_F(RemoteSignTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> accepted;
    std::string message;
    bool allowPrompt;
    bool dialog;                       // one is expected
    std::optional<std::string> typed;  // nothing: the dialog is dismissed
    std::string error;
  };
  const std::string none = "aucune ZAVORIVA approuvee compatible n'est presente";
  const Case cases[] = {
      {"not trusted, no prompt", {key.uid}, kChallenge, false, false, {}, none},
      {"no accepted key present", {"ZANTO-K-999999"}, kChallenge, true, false, {}, none},
      {"empty message", {key.uid}, "", true, false, {}, "demande de signature invalide"},
      {"no accepted key", {}, kChallenge, true, false, {}, "demande de signature invalide"},
      {"wrong PIN", {key.uid}, kChallenge, true, true, "wrong horse 42", "PIN ZAVORIVA incorrect"},
      {"short PIN", {key.uid}, kChallenge, true, true, "1234567", "PIN ZAVORIVA trop court"},
      {"cancelled", {key.uid}, kChallenge, true, true, {}, "approbation PIN annulee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = desk().dialogs().size();
    if (c.dialog) c.typed ? desk().answer(*c.typed) : desk().dismiss();
    auto r = signPortableRemote(c.accepted, c.message, c.allowPrompt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(desk().dialogs().size() - before, c.dialog ? 1u : 0u);
    EXPECT_EQ(trustRecord(key.uid), "") << "nothing stored";
  }
}

TEST_F(RemoteSignTest, FailedTrustStoreEndsTheCall) {
  desk().answer(kPin);
  // A locked Keychain reads as "not trusted", then refuses the record.
  trust(key);
  secrets().setUnavailable("User interaction is not allowed.");
  auto r = signPortableRemote({key.uid}, kChallenge, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "impossible de memoriser ce poste: User interaction is not allowed.");
  EXPECT_EQ(desk().dialogs().size(), 1u);
}

TEST_F(RemoteSignTest, ScanOrderDecidesAndStaleTrustIsPassedOver) {
  const auto other = testing::sealKey("ZANTO-K-000002", kPin);
  putKey("KEYS", "Zed", other);
  trust(key);
  trust(other);
  // The key whose UID sorts first, whatever the order of the list.
  auto r = signPortableRemote({key.uid, other.uid}, kChallenge, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->KeyUID, other.uid);
  // Trust that no longer opens the file is passed over without a dialog.
  ASSERT_TRUE(secureStorePut(trustRecordName(kOrigin, other.uid), std::string(32, 'x')));
  r = signPortableRemote({key.uid, other.uid}, kChallenge, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->KeyUID, key.uid);
  EXPECT_FALSE(r->PinPrompted);
  EXPECT_TRUE(desk().dialogs().empty());
}

TEST_F(RemoteSignTest, EmptyDialogAnswerFallsBackToTheConsole) {
  {
    desk().answer("   ");
    testing::StdinText console(std::string(" ") + kPin + "\nnext line\n");
    auto r = signPortableRemote({key.uid}, kChallenge, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->PinPrompted);
  }
  ASSERT_TRUE(secureStorePut(trustRecordName(kOrigin, key.uid), std::string(16, 'x')));
  desk().answer("");
  testing::StdinText console("\n");
  auto r = signPortableRemote({key.uid}, kChallenge, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "PIN vide");
}

TEST_F(RemoteSignTest, LocalTrustOnDemand) {
  BridgeLink bridge;
  bridge.serverOrigin = [] { return std::string("https://server.example"); };
  const auto seq = guiInventorySeq();
  desk().answer(kPin);
  auto r = trustPortableLocal("  " + key.uid + " ", bridge);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(toJson(*r).dump(), R"({"key_uid":"ZANTO-K-100001","trusted":true})");
  EXPECT_EQ(desk().dialogs().at(0).prompt,
            "Saisissez le PIN de votre ZAVORIVA - Anna Berg · ZANTO-K-100001. Il ne sera demande "
            "qu'une seule fois sur ce Mac.");
  EXPECT_EQ(trustRecord(key.uid), key.unlock) << "under the paired origin";
  EXPECT_GT(guiInventorySeq(), seq);

  r = trustPortableLocal(key.uid, bridge);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(toJson(*r).dump(),
            R"({"already_trusted":true,"key_uid":"ZANTO-K-100001","trusted":true})");
  EXPECT_EQ(desk().dialogs().size(), 1u);

  auto absent = trustPortableLocal("ZANTO-K-999999", bridge);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "ZAVORIVA not present on removable media");
}

// A file of the earlier naming carries no owner: the dialog names the key
// alone, without an empty part before it.
TEST_F(RemoteSignTest, LocalTrustOfAKeyWithoutOwner) {
  const testing::SealedKey bare = testing::sealKey("ZANTO-K-100002", kPin);
  std::ofstream(volume("KEYS") / (bare.uid + ".ztkey"), std::ios::binary) << bare.document;
  desk().answer(kPin);
  auto r = trustPortableLocal(bare.uid, BridgeLink{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(desk().dialogs().at(0).prompt,
            "Saisissez le PIN de votre ZAVORIVA - ZANTO-K-100002. Il ne sera demande qu'une "
            "seule fois sur ce Mac.");
}

TEST_F(RemoteSignTest, WithoutPairedOriginTrustFollowsTheServerButSigningDoesNot) {
  setPairedOrigin("");
  BridgeLink bridge;
  bridge.serverOrigin = [] { return std::string("https://server.example"); };
  desk().answer(kPin);
  ASSERT_TRUE(trustPortableLocal(key.uid, bridge));
  EXPECT_EQ(trustRecord(key.uid, "https://server.example"), key.unlock);
  // Signing looks trust up under the empty paired origin only.
  auto r = signPortableRemote({key.uid}, kChallenge, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "aucune ZAVORIVA approuvee compatible n'est presente");
}

}  // namespace
}  // namespace zanto
