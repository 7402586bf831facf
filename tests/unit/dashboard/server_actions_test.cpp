#include "dashboard/server_actions.h"

#include <gtest/gtest.h>

#include "bridge/pairing_requests.h"
#include "core/bridge_state.h"
#include "core/change_signal.h"
#include "dashboard/dashboard_fixture.h"
#include "dashboard/gui_token.h"
#include "support/devserver.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

using nlohmann::json;

constexpr const char* kUID = "ZTVL-00112233445566778899aabbccddeeff";
// Seals the test keys and is also the answer given to the PIN dialog, so the trust test needs the
// same value in both places.
constexpr const char* kPin = "quartz-pin-93";

using testing::Answer;

// The dashboard's server-backed actions against the development server,
// with a device paired to it.
class ServerActions : public testing::DashboardEnv {
 protected:
  // The server is a member, so it has been constructed before this runs. A failed start ends the
  // test here instead of in a confusing request error later.
  void SetUp() override {
    DashboardEnv::SetUp();
    ASSERT_TRUE(server_.ok()) << server_.startError();
  }
  // Each test also fails if the server noted a violation, even when the test's own checks passed.
  void TearDown() override {
    EXPECT_EQ(server_.violations(), json::array());
    DashboardEnv::TearDown();
  }

  // Trades the server's bootstrap token for a device token, then writes address, token and flags
  // into the bridge state as a paired and connected device would have them. This leaves one
  // request in the server's log, which later counts must allow for.
  void pair() {
    const std::string bootstrap = server_.bootstrap().value("token", "");
    auto token = remotePair(server_.origin(), kUID, "", bootstrap, std::string(64, 'd'));
    ASSERT_TRUE(token) << token.error().message;
    token_ = *token;
    updateBridge([&](bridgeState& s) {
      s.config = remoteConfig{server_.origin(), kUID};
      s.token = token_;
      s.paired = true;
      s.connected = true;
    });
  }

  // The server's key metadata, and the bridge's copy of it as a poll would
  // have left it.
  void metadata(const json& m) {
    server_.control("POST", "/poll-reply", {{"key_metadata", m}});
    // The bridge keeps its metadata in another JSON type than the test, so the value crosses over
    // as text.
    updateBridge([&](bridgeState& s) { s.keyMetadata = OJson::parse(m.dump()); });
  }

  // The bodies of the logged requests of one action.
  json sent(const std::string& action) {
    // Starting from an array makes "no such request" compare as [] and not as null.
    json out = json::array();
    for (auto& r : server_.requests(action)) out.push_back(r["body"]);
    return out;
  }

  // The test framework builds a new fixture for each test, so each one has its own server and
  // starts with an empty request log.
  testing::DevServer server_;
  std::string token_;
};

TEST_F(ServerActions, EveryActionNeedsTheTokenAndAllButTheHistoryNeedPost) {
  const http::Handler posts[] = {handleGUITrustKey, handleGUIPreferredKey, handleGUIBinding,
                                 handleGUITicketRequest, handleGUIApprovalPurge};
  for (const auto& handler : posts) {
    // The last argument leaves the token out. This refusal is plain text, so the whole body is
    // compared instead of its error member.
    Answer refused = call(handler, "{}", "POST", false);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "ZANTO Sorvane GUI token refused\n");
    // Here the token is sent, so it is the method that gets refused.
    Answer get = call(handler, "", "GET");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.error(), "method refused");
  }
  Answer refused = call(handleGUIApprovalHistory, "", "GET", false);
  EXPECT_EQ(refused.status, 403);
  // Any method reaches the history, which then needs a paired device.
  Answer history = call(handleGUIApprovalHistory, "", "GET");
  EXPECT_EQ(history.status, 400);
  EXPECT_EQ(history.error(), "ZANTO Sorvane n'est pas appairé");
}

TEST_F(ServerActions, TheRetryNeedsTheTokenAndPostThenEndsTheLoopsPause) {
  int retries = 0;
  const http::Handler retry = guiServerRetryHandler([&] { ++retries; });
  EXPECT_EQ(call(retry, "{}", "POST", false).status, 403);
  EXPECT_EQ(call(retry, "", "GET").status, 405);
  EXPECT_EQ(retries, 0);
  Answer done = call(retry, "{}");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"ok\":true}\n");
  EXPECT_EQ(retries, 1);
}

TEST_F(ServerActions, BodiesThatDoNotDecodeAreRefusedWithTheirOwnTexts) {
  // Pairing comes first so that a missing device can't be the reason for the refusals below.
  pair();
  // The texts differ by handler, accents included, and must match to the letter. Some bodies are
  // valid JSON that asks for nothing: an empty list with a key of two blanks leaves no binding to
  // change. The \t in the ticket case is a JSON escape, so the key decodes to blanks and a tab,
  // and counts as empty once trimmed.
  const struct {
    http::Handler handler;
    const char* body;
    const char* error;
  } cases[] = {
      {handleGUITrustKey, "", "requete invalide"},
      {handleGUITrustKey, R"({"key_uid":7})", "requete invalide"},
      {handleGUIPreferredKey, "[1]", "requete invalide"},
      {handleGUIBinding, R"({"bindings":{"key_uid":"K"}})", "requete invalide"},
      {handleGUIBinding, R"({"bindings":[3]})", "requete invalide"},
      {handleGUIBinding, R"({"master_code":"1"})", "aucune liaison a modifier"},
      {handleGUIBinding, R"({"bindings":[],"key_uid":"  "})", "aucune liaison a modifier"},
      {handleGUITicketRequest, "{", "ZANTO KEY invalide"},
      {handleGUITicketRequest, R"({"key_uid":" \t "})", "ZANTO KEY invalide"},
      {handleGUIApprovalPurge, "nope", "requête invalide"},
      {handleGUIApprovalPurge, R"({"confirmation_text":"PURGER"})",
       "tapez exactement PURGER APPROBATIONS"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.handler, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // No refused body led to a request, so these checks are made before the server is contacted.
  EXPECT_EQ(server_.requests().size(), 1u);  // the pairing only
}

TEST_F(ServerActions, WithoutADeviceTokenNothingIsSent) {
  // The address is set but no token, so only the pairing is missing and a request would have had
  // somewhere to go.
  updateBridge([&](bridgeState& s) { s.config = remoteConfig{server_.origin(), kUID}; });
  const struct {
    http::Handler handler;
    const char* body;
    const char* error;
  } cases[] = {
      {handleGUITicketRequest, R"({"key_uid":"K-1"})", "ZANTO Sorvane n'est pas appairé"},
      {handleGUIApprovalHistory, "", "ZANTO Sorvane n'est pas appairé"},
      {handleGUIApprovalPurge, R"({"confirmation_text":"PURGER APPROBATIONS"})",
       "ZANTO Sorvane n'est pas appairé"},
      {handleGUIPreferredKey, R"({"key_uid":"K-1"})", "ZANTO Sorvane n'est pas appaire"},
      {handleGUIBinding, R"({"key_uid":"K-1","binding_mode":"device"})",
       "ZANTO hors ligne ou poste non associe"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.handler, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // The purge's check of the words comes before the pairing check.
  EXPECT_EQ(call(handleGUIApprovalPurge, R"({"confirmation_text":"APPROBATIONS"})").error(),
            "tapez exactement PURGER APPROBATIONS");
  // The history and the purge look at trimmed values, the ticket at plain ones.
  updateBridge([&](bridgeState& s) { s.token = "   "; });
  EXPECT_EQ(call(handleGUIApprovalHistory, "").error(), "ZANTO Sorvane n'est pas appairé");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServerActions, TicketHistoryAndPurgeAsTheServerRecordsThem) {
  pair();
  // Only K-1 is known to both sides, which makes K-404 below an unknown key.
  metadata({{"K-1", {{"user_id", 4}, {"ticket", {{"mode", "limited"}, {"remaining", 0}}}}}});

  // The extra member is there to be dropped: the logged request holds only the action and the key.
  Answer ticket = call(handleGUITicketRequest, R"({"key_uid":"K-1","extra":1})");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  EXPECT_EQ(ticket.json()["result"]["recharge_requested"], true);
  EXPECT_EQ(ticket.json()["ok"], true);
  EXPECT_EQ(sent("ticket_request"),
            json::parse(R"([{"action":"ticket_request","key_uid":"K-1"}])"));
  Answer unknown = call(handleGUITicketRequest, R"({"key_uid":"K-404"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "ZANTO KEY inconnue du Centre ZANTO");

  // The second row has no status, and the history must hand it on as it is, without filling it in.
  const json rows =
      json::parse(R"([{"event_uid":"EV-1","status":"approved"},{"event_uid":"EV-2"}])");
  server_.control("POST", "/approvals", {{"rows", rows}});
  Answer history = call(handleGUIApprovalHistory, "ignored", "GET");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.json(),
            OJson::parse(json{{"device_uid", kUID}, {"ok", true}, {"rows", rows}}.dump()));

  server_.control("POST", "/master-code", {{"code", "90210"}});
  // The confirmation is right and only the code is wrong. The rows must survive this attempt,
  // since the next purge still reports 2 of them.
  Answer wrongCode = call(handleGUIApprovalPurge,
                          R"({"master_code":"1","confirmation_text":"PURGER APPROBATIONS"})");
  EXPECT_EQ(wrongCode.status, 400);
  EXPECT_EQ(wrongCode.error(), "code maître refusé");
  // The code is trimmed and the words are trimmed and put in capitals: "  purger approbations "
  // passes and reaches the server as "PURGER APPROBATIONS".
  Answer purged = call(handleGUIApprovalPurge,
                       R"({"master_code":" 90210 ","confirmation_text":"  purger approbations "})");
  ASSERT_EQ(purged.status, 200) << purged.body;
  // The reply is compared as text, so the order of its members counts too.
  EXPECT_EQ(purged.json().dump(),
            R"js({"message":"2 approbation(s) purgée(s)","ok":true,"purged":2})js");
  EXPECT_EQ(sent("approval_history_purge").back(),
            json::parse(R"({"action":"approval_history_purge",)"
                        R"("confirmation_text":"PURGER APPROBATIONS","master_code":"90210"})"));
  EXPECT_EQ(server_.control("GET", "/approvals")["rows"], json::array());

  // A reply without the members gives them as null.
  server_.fault({{"kind", "body"}, {"action", "approval_history"}, {"body", R"({"ok":true})"}});
  EXPECT_EQ(call(handleGUIApprovalHistory, "").json().dump(),
            R"({"device_uid":null,"ok":true,"rows":null})");
}

TEST_F(ServerActions, PreferenceAndBindingsReachTheServerAndTheState) {
  pair();
  const auto a1 = testing::sealKey("ZANTO-K-300001", kPin);
  const auto a2 = testing::sealKey("ZANTO-K-300002", kPin);
  plugVolume("KEYS");
  putKey("KEYS", "Anna", a1);
  putKey("KEYS", "Anna", a2);
  // Both keys belong to user 5 and the first is preferred, so that preferring the second has to
  // take the mark away from the first.
  metadata({{a1.uid, {{"user_id", 5}, {"preferred", true}, {"binding_mode", "universal"}}},
            {a2.uid, {{"user_id", 5}, {"preferred", false}, {"binding_mode", "universal"}}}});

  // The blanks around the key must be trimmed, or it would match neither entry of the metadata.
  Answer preferred = call(handleGUIPreferredKey, R"({"key_uid":" ZANTO-K-300002 "})");
  ASSERT_EQ(preferred.status, 200) << preferred.body;
  const OJson p = preferred.json();
  EXPECT_EQ(p["preference"]["user_id"], 5);
  EXPECT_EQ(p["state"]["keys"][0]["zanto"]["preferred"], false);
  EXPECT_EQ(p["state"]["keys"][1]["zanto"]["preferred"], true);
  // The server's own metadata must show the new preference as well, not just the state returned to
  // the page.
  EXPECT_EQ(
      server_.control("GET", "/poll-reply")["poll_reply"]["key_metadata"][a2.uid]["preferred"],
      true);

  server_.control("POST", "/master-code", {{"code", "mc-zebra-41"}});
  // Read after the preference change, so that the difference of 2 checked below comes from the
  // binding request alone.
  const std::uint64_t before = guiInventorySeq();
  // The list wins over the single key.
  Answer bound = call(
      handleGUIBinding,
      R"({"key_uid":"ZANTO-K-300002","binding_mode":"universal","master_code":" mc-zebra-41 ",)"
      R"("bindings":[{"key_uid":" ZANTO-K-300001 ","binding_mode":"Device"}]})");
  ASSERT_EQ(bound.status, 200) << bound.body;
  const OJson b = bound.json();
  ASSERT_EQ(b["bindings"].size(), 1u);
  // The mode is put in small letters: "Device" was sent in and "device" comes back. The one entry
  // in the reply shows that the single key beside the list was not used.
  EXPECT_EQ(b["bindings"][0]["binding_mode"], "device");
  EXPECT_EQ(b["state"]["keys"][0]["zanto"]["binding_mode"], "device");
  EXPECT_EQ(b["state"]["keys"][1]["zanto"]["binding_mode"], "universal");
  EXPECT_EQ(guiInventorySeq(), before + 2);
  EXPECT_EQ(
      sent("key_binding_update_batch"),
      json::parse(
          R"([{"action":"key_binding_update_batch","bindings":[)"
          R"({"key_uid":"ZANTO-K-300001","binding_mode":"device"}],"master_code":"mc-zebra-41"}])"));

  // A single key, and a refused master code that changes nothing.
  Answer single = call(
      handleGUIBinding,
      R"({"key_uid":" ZANTO-K-300002","binding_mode":" DEVICE ","master_code":"mc-zebra-41"})");
  ASSERT_EQ(single.status, 200) << single.body;
  EXPECT_EQ(single.json()["state"]["keys"][1]["zanto"]["binding_mode"], "device");
  Answer refused =
      call(handleGUIBinding,
           R"({"key_uid":"ZANTO-K-300002","binding_mode":"universal","master_code":"1"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "code maître refusé");
  // The refused request asked for "universal". Finding "device" shows that the value set just
  // before was kept.
  EXPECT_EQ(bridgeSnapshot().keyMetadata[a2.uid]["binding_mode"], "device");
  expectNowhere("mc-zebra-41");
}

TEST_F(ServerActions, TrustAsksThePinOnceAndReportsAnAlreadyTrustedKey) {
  const auto key = testing::sealKey("ZANTO-K-300003", kPin);
  plugVolume("KEYS");
  putKey("KEYS", "Anna", key);

  desk().answer(kPin);
  Answer first = call(handleGUITrustKey, R"({"key_uid":"ZANTO-K-300003"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["result"], OJson::parse(R"({"key_uid":"ZANTO-K-300003","trusted":true})"));
  EXPECT_EQ(first.json()["state"]["keys"][0]["trusted"], true);
  EXPECT_EQ(desk().dialogs().size(), 1u);
  EXPECT_EQ(trustRecord(key.uid), key.unlock);

  Answer again = call(handleGUITrustKey, R"({"key_uid":"ZANTO-K-300003"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["result"],
            OJson::parse(R"({"already_trusted":true,"key_uid":"ZANTO-K-300003","trusted":true})"));
  EXPECT_EQ(desk().dialogs().size(), 1u);

  Answer absent = call(handleGUITrustKey, R"({"key_uid":"ZANTO-K-999999"})");
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.error(), "ZAVORIVA not present on removable media");
  expectNowhere(kPin);
}

}  // namespace
}  // namespace zanto
