#include "workflows/mobile_sign.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/change_signal.h"
#include "inventory/scan.h"
#include "portable_key/key_test_support.h"
#include "workflows/mobile_prompts.h"
#include "workflows/mobile_verify.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The same id goes into the server request and the pending record, so the tests can find it in
// both.
constexpr std::int64_t kCommand = 4217;
// This is 2023-11-14T22:13:20Z, the time the tests expect in started_at.
constexpr std::int64_t kNow = 1'700'000'000;

// The server's side of the code check: every request recorded, replies
// given in turn.
struct FakeServer {
  std::vector<OJson> requests;
  std::vector<std::string> tokens;
  std::vector<std::chrono::milliseconds> timeouts;
  std::deque<Result<OJson>> replies;
  // Runs while a request is under way, after it is recorded and before the reply is returned, so a
  // test can look at state that is cleared by the end of the call.
  std::function<void()> onRequest;

  // Sets the channel and the request function and leaves the server origin unset. The lambda holds
  // a pointer to this object, so the link must not outlive it.
  BridgeLink link() {
    BridgeLink b;
    b.deviceChannel = [] {
      return DeviceChannel{"https://zanto.example", Secret::copyOf("tok-1")};
    };
    b.remoteJSON = [this](const DeviceChannel& c, const OJson& request,
                          std::chrono::milliseconds timeout) -> Result<OJson> {
      requests.push_back(request);
      tokens.emplace_back(c.deviceToken.view());
      timeouts.push_back(timeout);
      if (onRequest) onRequest();
      // A request the test did not script fails with its own message, so one request too many
      // shows up as a wrong error text.
      if (replies.empty()) return fail("no reply queued");
      auto r = std::move(replies.front());
      replies.pop_front();
      return r;
    };
    return b;
  }
};

class MobileSignTest : public testing::WorkflowEnv {
 protected:
  // Declared before pending, whose initialiser takes a function from this clock; members are built
  // in the order they are declared.
  testing::ManualWallClock clock;
  PendingApproval pending{clock.fn()};
  FakeServer server;
  testing::SealedKey key = testing::sealKey("ZANTO-K-700001", "mobile pin 99");

  // The order matters: the volume must exist before the key file is put on it, and the key must be
  // there and trusted before the first scan.
  void SetUp() override {
    WorkflowEnv::SetUp();
    plugVolume("KEYS");
    putKey("KEYS", "Desk", key);
    trust(key);
    scanPortableKeys();  // the observer's first look, so later scans raise nothing
  }
  // A valid request from a phone, with the given members laid over it. update() replaces whole
  // top-level members, so a new accepted_keys list takes the place of the default one and is not
  // joined to it. The blanks around the device name are there to be trimmed.
  static json payload(json changes = json::object()) {
    json p = {{"request_platform", "iOS"},           {"accepted_keys", {"ZANTO-K-700001"}},
              {"message", "mobile login challenge"}, {"request_device", " iPhone de Lea "},
              {"request_browser", "Safari"},         {"request_ip", "203.0.113.9"}};
    p.update(changes);
    return p;
  }
  // Goes through text because the payload is built as json while the flow takes an OJson.
  Result<MobileSignResult> run(const json& p) {
    return remoteMobileSign(kCommand, OJson::parse(p.dump()), server.link(), pending);
  }
  static Result<OJson> reply(const char* text) { return OJson::parse(text); }
};

TEST_F(MobileSignTest, RightCodeApprovedSigns) {
  desk().answer("12 34-56");
  desk().answer("Autoriser");
  server.replies.push_back(reply(R"({"verified":true,"remaining_attempts":2})"));
  OJson during;
  server.onRequest = [&] { during = pending.payload(); };
  const auto seq = guiInventorySeq();

  auto r = run(payload());
  ASSERT_TRUE(r) << r.error().message;
  auto sig = decodeB64u(r->Signed.Signature);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(keytest::verifyP1363(key.spki, "mobile login challenge", *sig));
  EXPECT_EQ(toJson(*r).dump(), R"({"code_match_verified":true,"key_uid":"ZANTO-K-700001",)"
                               R"("mobile_approved":true,"pin_prompted":false,"signature":")" +
                                   r->Signed.Signature + R"(","trusted":true})");

  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].dump(),
            R"({"action":"mobile_code_verify","command_id":4217,"code":"123456"})");
  EXPECT_EQ(server.tokens[0], "tok-1");
  EXPECT_EQ(server.timeouts[0], 12s);
  EXPECT_EQ(during.dump(),
            R"({"active":true,"command_id":4217,"key_uid":"ZANTO-K-700001",)"
            R"("remaining_seconds":90,"request_browser":"Safari","request_device":"iPhone de Lea",)"
            R"("request_ip":"203.0.113.9","server_clock_hint":"2023-11-14T22:13:20Z",)"
            R"("stage":"code","started_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(pending.payload().dump(), R"({"active":false})");
  // Set, stage, clear: the dashboard was told of each.
  EXPECT_EQ(guiInventorySeq() - seq, 3u);

  auto shown = desk().dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].prompt,
            "Demande ZANTO depuis iPhone de Lea.\n\nSaisissez le code a 6 chiffres affiche SUR "
            "L'APPAREIL DEMANDEUR.\nLe code n'est jamais transmis a Sorvane par ZANTO.\n\n"
            "Navigateur : Safari\nIP : 203.0.113.9\nZANTO KEY : ZANTO-K-700001\nTentative : 1/3");
  EXPECT_EQ(shown[0].title, "ZANTO · Code de validation");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Annuler", "Verifier"}));
  EXPECT_EQ(shown[0].defaultButton, "Verifier");
  EXPECT_EQ(shown[0].cancelButton, "Annuler");
  EXPECT_EQ(shown[0].icon, "caution");
  EXPECT_FALSE(shown[0].hiddenAnswer);
  EXPECT_EQ(shown[1].prompt,
            "Code croise verifie par ZANTO ✓\n\nAutoriser maintenant la connexion sur iPhone de "
            "Lea ?\n\nNavigateur : Safari\nIP de la demande : 203.0.113.9\nZANTO KEY : "
            "ZANTO-K-700001\n\nLa cle physique doit rester branchee.");
  EXPECT_EQ(shown[1].title, "ZANTO · Validation mobile");
  EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"Refuser", "Autoriser"}));
  EXPECT_EQ(shown[1].cancelButton, "Refuser");
  EXPECT_EQ(shown[1].icon, "caution");
  EXPECT_EQ(notified("Approbation ZANTO requise", 1),
            std::vector<std::string>{"iPhone de Lea demande une connexion. Saisissez dans Sorvane "
                                     "le code a 6 chiffres affiche sur l'appareil demandeur."});
  EXPECT_EQ(newLinesStarting({"MOBILE", "REMOTE"}),
            (std::vector<std::string>{"MOBILE CODE MATCH VERIFIED key=\"ZANTO-K-700001\"",
                                      "MOBILE APPROVAL ACCEPTED key=\"ZANTO-K-700001\"",
                                      "REMOTE CHALLENGE SIGNED key=\"ZANTO-K-700001\""}));
}

TEST_F(MobileSignTest, WrongCodeThenRightOne) {
  desk().answer("111111");
  desk().answer("222222");
  desk().answer("Autoriser");
  server.replies.push_back(reply(R"({"verified":false,"remaining_attempts":2.9})"));
  server.replies.push_back(reply(R"({"verified":true,"expired":true})"));
  auto r = run(payload({{"request_device", ""}, {"request_browser", " "}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.requests.at(1)["code"], "222222");
  auto shown = desk().dialogs();
  ASSERT_EQ(shown.size(), 3u);
  const std::string second = shown[1].prompt;
  EXPECT_TRUE(second.starts_with("Demande ZANTO depuis Appareil mobile.\n")) << second;
  EXPECT_NE(second.find("\nNavigateur : Navigateur\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("\nTentative : 2/3")) << second;
  EXPECT_EQ(notified("ZANTO Sorvane", 1),
            std::vector<std::string>{"Code incorrect. 2 tentative(s) restante(s)."});
}

TEST_F(MobileSignTest, RefusedBeforeAnyDialog) {
  const std::string notPhone =
      "commande mobile_sign refusee : la demande ne provient pas d'un smartphone ou d'une "
      "tablette";
  const std::string oneKey = "demande mobile invalide : une seule ZANTO KEY doit etre selectionnee";
  struct Case {
    json changes;
    std::string error;
  };
  const Case cases[] = {
      {{{"request_platform", "ios"}}, notPhone},
      {{{"request_platform", "macOS"}}, notPhone},
      {{{"request_platform", nullptr}}, notPhone},
      {{{"accepted_keys", {"ZANTO-K-700001", "ZANTO-K-700002"}}}, oneKey},
      {{{"accepted_keys", json::array()}}, oneKey},
      {{{"accepted_keys", "ZANTO-K-700001"}}, oneKey},
      {{{"verification_code", "123456"}},
       "demande mobile refusee : le code de validation ne doit jamais etre transmis a Sorvane"},
      {{{"accepted_keys", {" "}}}, oneKey},
      // Nothing to sign: the desk user would type the code and approve for
      // nothing.
      {{{"message", nullptr}}, "demande de signature invalide"},
      {{{"message", ""}}, "demande de signature invalide"},
  };
  const auto seq = guiInventorySeq();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    auto r = run(payload(c.changes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Without a command id the code could not be checked.
  auto noId = remoteMobileSign(0, OJson::parse(payload().dump()), server.link(), pending);
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().message, "canal ZANTO indisponible pour verifier le code");
  EXPECT_TRUE(desk().dialogs().empty());
  EXPECT_TRUE(server.requests.empty());
  EXPECT_EQ(guiInventorySeq(), seq) << "no pending approval was set";

  // Accepted up to the code dialog: blanks around the platform, one key
  // among other values, an empty code member.
  for (json changes : {json{{"request_platform", " Android "}},
                       json{{"accepted_keys", {1, "ZANTO-K-700001", nullptr}}},
                       json{{"verification_code", " "}, {"request_platform", "iPadOS"}}}) {
    SCOPED_TRACE(changes.dump());
    desk().dismiss();
    auto r = run(payload(changes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "validation mobile annulee");
  }
  EXPECT_EQ(desk().dialogs().size(), 3u);
  EXPECT_EQ(pending.payload().dump(), R"({"active":false})");
}

TEST_F(MobileSignTest, EndsOfTheFlow) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // typed codes, then the approval button
    std::vector<Result<OJson>> replies;
    bool channel;
    std::string error;
    std::size_t dialogs;
  };
  const std::string maxed = "code ZANTO refuse : nombre maximal de tentatives atteint";
  const Case cases[] = {
      {"cancelled", {}, {}, true, "validation mobile annulee", 1},
      {"five digits", {"12345"}, {}, true, "le code ZANTO doit contenir exactement 6 chiffres", 1},
      {"letters", {"12a456"}, {}, true, "le code ZANTO doit contenir exactement 6 chiffres", 1},
      {"no channel", {"123456"}, {}, false, "canal ZANTO indisponible pour verifier le code", 1},
      {"server error", {"123456"}, {fail("HTTP 502")}, true, "HTTP 502", 1},
      {"expired first",
       {"123456"},
       {reply(R"({"verified":false,"expired":true,"remaining_attempts":2})")},
       true,
       "code ZANTO expire : recommencez la demande depuis le mobile",
       1},
      {"locked", {"123456"}, {reply(R"({"locked":true,"remaining_attempts":2})")}, true, maxed, 1},
      {"no attempts left", {"123456"}, {reply(R"({"remaining_attempts":0})")}, true, maxed, 1},
      {"mistyped reply",
       {"123456"},
       {reply(R"({"verified":"true","remaining_attempts":"2"})")},
       true,
       maxed,
       1},
      {"three wrong codes",
       {"111111", "222222", "333333"},
       {reply(R"({"remaining_attempts":3})"), reply(R"({"remaining_attempts":2})"),
        reply(R"({"remaining_attempts":1})")},
       true,
       "code ZANTO non verifie",
       3},
      {"approval refused",
       {"123456", "Refuser"},
       {reply(R"({"verified":true})")},
       true,
       "connexion mobile refusee sur le poste ZANTO Sorvane",
       2},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.answers) desk().answer(a);
    if (c.answers.size() < c.dialogs) desk().dismiss();
    server.replies.assign(c.replies.begin(), c.replies.end());
    BridgeLink link = c.channel ? server.link() : BridgeLink{};
    auto r = remoteMobileSign(kCommand, OJson::parse(payload().dump()), link, pending);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    const std::size_t now = desk().dialogs().size();
    EXPECT_EQ(now - shown, c.dialogs);
    shown = now;
    EXPECT_EQ(pending.payload().dump(), R"({"active":false})");
  }
  // A refusal at the desk is logged.
  auto lines = newLinesStarting({"MOBILE APPROVAL"});
  EXPECT_EQ(lines, std::vector<std::string>{"MOBILE APPROVAL REFUSED key=\"ZANTO-K-700001\""});
  // Without a command id there is no check either.
  auto r = remoteVerifyMobileCode(0, "123456", server.link());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "canal ZANTO indisponible pour verifier le code");
}

// Blanks, tabs, line breaks and hyphens are dropped wherever they stand, and what remains must be
// exactly six ASCII digits. Anything else gives an empty string, including a letter in the last
// place and six full-width digits.
TEST(MobileCode, Normalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"123456", "123456"},
      {" 123 456 ", "123456"},
      {"12-34-56", "123456"},
      {"12\t34\n56\n", "123456"},
      {"12345", ""},
      {"1234567", ""},
      {"12345a", ""},
      {"１２３４５６", ""},
      {"", ""},
      {"--12 3456--", "123456"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeMobileVerificationCode(in), want) << in;
}

// Drives PendingApproval without the flow, to pin down which expiry counts in which stage and
// which command id may change the record.
TEST(PendingApprovalRecord, CountdownsAndOwnership) {
  testing::ManualWallClock clock;
  PendingApproval pending(clock.fn());
  using TP = PendingApproval::TimePoint;
  const TP now = clock.at;
  auto view = [&] { return json::parse(pending.payload().dump()); };

  // A code expiry in the past counts 90 s; a request expiry before the code
  // expiry counts 120 s once confirming.
  pending.set(9, " d ", "b", "a", " K ", now - 5s, now + 60s);
  EXPECT_EQ(view()["remaining_seconds"], 90);
  EXPECT_EQ(view()["key_uid"], "K");
  pending.setStage(9, " confirm ");
  EXPECT_EQ(view()["stage"], "confirm");
  EXPECT_EQ(view()["remaining_seconds"], 120);
  // Half a second of the 120 is left, which is shown as 0 and not rounded up to 1.
  clock.at += 119500ms;
  EXPECT_EQ(view()["remaining_seconds"], 0) << "truncated";
  clock.at += 10s;
  EXPECT_EQ(view()["remaining_seconds"], 0) << "never below 0";

  // Given expiries are kept; another command id changes nothing.
  clock.at = now;
  // Both expiries lie ahead and in order, so they are used as given: 30 seconds in the code stage
  // and 300 once confirming. This set() also replaces the record of command 9, whose later calls
  // must have no effect.
  pending.set(10, "d", "b", "a", "K", now + 30s, now + 300s);
  EXPECT_EQ(view()["remaining_seconds"], 30);
  pending.setStage(9, "confirm");
  EXPECT_EQ(view()["stage"], "code");
  pending.clear(9);
  EXPECT_EQ(view()["active"], true);
  pending.setStage(10, "confirm");
  EXPECT_EQ(view()["remaining_seconds"], 300);
  const auto seq = guiInventorySeq();
  // The first call clears the record and the second finds nothing to clear, yet both raise the
  // signal, hence a difference of 2.
  pending.clear(10);
  EXPECT_EQ(view(), json::parse(R"({"active":false})"));
  pending.clear(10);
  EXPECT_EQ(guiInventorySeq() - seq, 2u) << "raised on every call";

  // The flow takes the payload's times when above zero.
  pending.set(11, "d", "b", "a", "K", TP(std::chrono::seconds(kNow + 45)), TP{});
  EXPECT_EQ(view()["remaining_seconds"], 45);
  EXPECT_EQ(view()["started_at"], "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace zanto
