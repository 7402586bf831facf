#include "dashboard/gui_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/change_signal.h"
#include "core/state_dir.h"
#include "dashboard/dashboard_fixture.h"
#include "dashboard/gui_token.h"
#include "inventory/scan.h"
#include "settings/network_mode.h"
#include "settings/user_settings.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

using testing::RecordingWriter;

// Gives the names in the order the object yields them, so comparing the result with a list checks
// the order of the members as well as their presence.
std::vector<std::string> memberNames(const OJson& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// A trusted key with its texts filled in. The uid also goes into the file name and path, and
// PublicHash is what the state shows as fingerprint.
foundKey sampleKey(const std::string& uid) {
  foundKey k;
  k.KeyUID = uid;
  k.Filename = "Anna-" + uid + ".zanto";
  k.DriveID = "/dev/disk4";
  k.Mount = "/Volumes/KEYS";
  k.Path = "/Volumes/KEYS/Anna-" + uid + ".zanto";
  k.Trusted = true;
  k.OwnerHint = "Anna";
  k.PublicHash = std::string(64, 'a');
  return k;
}

TEST(GUIStateObject, MembersInSortedOrder) {
  const OJson state = guiStateObject(GUIStateSources{});
  const std::vector<std::string> expected = {"app_root",
                                             "arch",
                                             "autostart",
                                             "canonical_server_url",
                                             "command_failures",
                                             "command_state",
                                             "connected",
                                             "connection_state",
                                             "dashboard_on_startup",
                                             "degraded_retry_seconds",
                                             "desk_wait",
                                             "hardware",
                                             "hostname",
                                             "inventory_seq",
                                             "keys",
                                             "last_error",
                                             "last_error_kind",
                                             "last_success_at",
                                             "manual_paths",
                                             "media_without_keys",
                                             "network_enabled",
                                             "network_offline_until",
                                             "network_remaining_seconds",
                                             "ok",
                                             "os",
                                             "paired",
                                             "pairing_required",
                                             "pairing_step",
                                             "pending_approval",
                                             "public_ip",
                                             "server",
                                             "server_config_path",
                                             "server_reachable",
                                             "startup_refresh_seconds",
                                             "tasks",
                                             "version"};
  EXPECT_EQ(memberNames(state), expected);
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["version"], "1.6.42");
  EXPECT_EQ(state["os"], "darwin");
  EXPECT_EQ(state["arch"], "amd64");
  EXPECT_EQ(state["keys"], OJson::array());
  EXPECT_EQ(state["manual_paths"], nullptr);
  EXPECT_EQ(state["last_success_at"], "");
  EXPECT_EQ(state["desk_wait"], OJson::parse(R"({"active":false})"));
  EXPECT_EQ(state["last_error_kind"], "");
  EXPECT_EQ(state["pairing_step"], "");
  EXPECT_EQ(state["media_without_keys"], OJson::array());
  EXPECT_EQ(state["tasks"], OJson::array());
  EXPECT_EQ(memberNames(state["autostart"]), (std::vector<std::string>{"enabled", "method"}));
}

TEST(GUIStateObject, TasksKeepTheirOrderAndMembersAndAnEndOnlyOnceEnded) {
  GUIStateSources s;
  deskTask running{.ID = 7,
                   .Kind = "create",
                   .Title = "Création de la ZANTO KEY de Anna",
                   .Step = "Fenêtre PIN ouverte sur ce Mac",
                   .State = "running",
                   .StartedAt = std::chrono::system_clock::time_point(1'700'000'000s)};
  deskTask failed = running;
  failed.ID = 6;
  failed.Kind = "erase";
  failed.State = "failed";
  failed.Step = "Échec";
  failed.Message = "effacement refusé";
  failed.EndedAt = std::chrono::system_clock::time_point(1'700'000'090s);
  s.tasks = {running, failed};
  const OJson tasks = guiStateObject(s)["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].dump(),
            R"({"id":7,"kind":"create","title":"Création de la ZANTO KEY de Anna",)"
            R"("step":"Fenêtre PIN ouverte sur ce Mac","state":"running","message":"",)"
            R"("started_at":"2023-11-14T22:13:20Z","ended_at":""})");
  EXPECT_EQ(tasks[1]["id"], 6);
  EXPECT_EQ(tasks[1]["ended_at"], "2023-11-14T22:14:50Z");
  EXPECT_EQ(tasks[1]["message"], "effacement refusé");
}

TEST(GUIStateObject, ACommandWaitingAtTheDeskIsNamedWithItsStart) {
  GUIStateSources s;
  s.bridge.connected = true;
  s.bridge.paired = true;
  s.bridge.commandAtDesk =
      deskCommand{42, "sign", std::chrono::system_clock::time_point(1'700'000'000s)};
  // 75 seconds after the command's start at 1'700'000'000, which gives waiting_seconds 75 below.
  s.nowUnix = 1'700'000'075;
  OJson state = guiStateObject(s);
  // Compared as text, so the order of the members counts too, and the numbers must not come out as
  // strings.
  EXPECT_EQ(state["desk_wait"].dump(), R"({"active":true,"command_id":42,"command_type":"sign",)"
                                       R"("since":"2023-11-14T22:13:20Z","waiting_seconds":75})");
  EXPECT_EQ(state["command_state"], "desk_wait");
  EXPECT_EQ(state["connection_state"], "online");

  // Failures from before the command do not hide the wait; the manual
  // offline mode does.
  s.bridge.failures = 2;
  s.bridge.lastError = "HTTP 503";
  EXPECT_EQ(guiStateObject(s)["command_state"], "desk_wait");
  s.settings.NetworkEnabled = false;
  EXPECT_EQ(guiStateObject(s)["command_state"], "manual_offline");
  // Ten seconds before the command's start: the difference of -10 is shown as 0.
  s.nowUnix = 1'699'999'990;  // a clock set back
  EXPECT_EQ(guiStateObject(s)["desk_wait"]["waiting_seconds"], 0);
}

// Each row sets the raw bridge values and names what they add up to. For connection_state the
// manual offline mode comes first, then a live connection, then "unpaired" if the server answers,
// else "offline". For command_state the offline mode again wins, then failures or an error text
// give "degraded", else "ok". Pairing is asked for only when the network is on and the agent is
// not paired: the last row is unpaired too, yet expects false.
TEST(GUIStateObject, DerivedConnectionValues) {
  struct Case {
    const char* name;
    bool network, connected, paired, reachable;
    int failures;
    const char* lastError;
    // Expected:
    bool outConnected;
    // The expected connection_state and command_state are judged apart: a connected agent with two
    // failures is "online" and "degraded" at once.
    const char* connection;
    const char* command;
    bool pairingRequired;
  };
  const Case cases[] = {
      {"online", true, true, true, true, 0, "", true, "online", "ok", false},
      {"online with failures", true, true, true, true, 2, "", true, "online", "degraded", false},
      {"error text alone degrades", true, true, true, true, 0, "HTTP 502", true, "online",
       "degraded", false},
      {"unpaired, server answers", true, false, false, true, 0, "", false, "unpaired", "ok", true},
      {"unpaired, server silent", true, false, false, false, 0, "", false, "offline", "ok", true},
      {"paired, not connected", true, false, true, true, 5, "timeout", false, "offline", "degraded",
       false},
      {"manual offline", false, true, false, true, 3, "Mode hors ligne manuel", false,
       "manual_offline", "manual_offline", false},
  };
  for (const Case& c : cases) {
    GUIStateSources s;
    s.settings.NetworkEnabled = c.network;
    s.bridge.connected = c.connected;
    s.bridge.paired = c.paired;
    s.bridge.serverReachable = c.reachable;
    s.bridge.failures = c.failures;
    s.bridge.lastError = c.lastError;
    const OJson state = guiStateObject(s);
    // Not a plain copy of the input: in the manual offline row the bridge still says connected,
    // but the state must show false.
    EXPECT_EQ(state["connected"], c.outConnected) << c.name;
    EXPECT_EQ(state["connection_state"], c.connection) << c.name;
    EXPECT_EQ(state["command_state"], c.command) << c.name;
    EXPECT_EQ(state["pairing_required"], c.pairingRequired) << c.name;
    // From here on the raw values must come through unchanged, even where the derived members
    // above override them, as in manual offline mode with its 3 failures.
    EXPECT_EQ(state["command_failures"], c.failures) << c.name;
    EXPECT_EQ(state["last_error"], c.lastError) << c.name;
    EXPECT_EQ(state["paired"], c.paired) << c.name;
    EXPECT_EQ(state["server_reachable"], c.reachable) << c.name;
  }
}

// What the page needs to say what failed and what to do: the kind of the
// last failure and the pairing step by their names, and the sticks without
// an accepted key with their reason.
TEST(GUIStateObject, KindsStepsAndSticksWithoutKeysByName) {
  const std::pair<ChannelFault, const char*> kinds[] = {
      {ChannelFault::Unreachable, "unreachable"},
      {ChannelFault::Timeout, "timeout"},
      {ChannelFault::HostNotFound, "host_not_found"},
      {ChannelFault::Certificate, "certificate"},
      {ChannelFault::SecureConnection, "secure_connection"},
      {ChannelFault::Proxy, "proxy"},
      {ChannelFault::ServerError, "server_error"},
      {ChannelFault::Refused, "refused"},
      {ChannelFault::UnreadableReply, "unreadable_reply"},
      {ChannelFault::TokenRejected, "token_rejected"},
      {ChannelFault::ManualOffline, "manual_offline"},
      {ChannelFault::AddressChanged, "address_changed"},
      {ChannelFault::Migration, "migration"},
  };
  for (const auto& [kind, name] : kinds) {
    GUIStateSources s;
    s.bridge.lastError = "HTTP 503";  // the text stays whatever the kind
    s.bridge.lastErrorKind = kind;
    const OJson state = guiStateObject(s);
    EXPECT_EQ(state["last_error_kind"], name);
    EXPECT_EQ(state["last_error"], "HTTP 503");
  }
  const std::pair<PairingStep, const char*> steps[] = {
      {PairingStep::AutoPairing, "auto_pairing"},
      {PairingStep::Required, "required"},
      {PairingStep::NotConfigured, "not_configured"}};
  for (const auto& [step, name] : steps) {
    GUIStateSources s;
    s.bridge.pairingStep = step;
    EXPECT_EQ(guiStateObject(s)["pairing_step"], name);
  }

  GUIStateSources s;
  s.mediaWithoutKeys = {{"/dev/disk5",
                         "/Volumes/ACCENTS",
                         NoKeyReason::NameNotAccepted,
                         {"Élodie-ZANTO-K-100001.zanto"}},
                        {"/dev/disk6", "/Volumes/BLANK", NoKeyReason::NoKeyFile, {}}};
  EXPECT_EQ(
      guiStateObject(s)["media_without_keys"].dump(),
      R"([{"drive":"/dev/disk5","files":["Élodie-ZANTO-K-100001.zanto"],)"
      R"("mount":"/Volumes/ACCENTS","reason":"name_not_accepted"},)"
      R"({"drive":"/dev/disk6","files":[],"mount":"/Volumes/BLANK","reason":"no_key_file"}])");
}

// The countdown is the end time minus now, but only while the network is off: 1'700'000'300 -
// 1'700'000'000 gives 300. An end 10 seconds in the past gives 0 rather than -10.
TEST(GUIStateObject, OfflineCountdownAndLastSuccess) {
  struct Case {
    bool network;
    std::int64_t until, now, remaining;
  };
  const Case cases[] = {
      {false, 1'700'000'300, 1'700'000'000, 300},
      {false, 1'700'000'000, 1'700'000'010, 0},  // never below 0
      {false, 0, 1'700'000'000, 0},              // offline without a timer
      {true, 1'700'000'300, 1'700'000'000, 0},   // online: no countdown
  };
  for (const Case& c : cases) {
    GUIStateSources s;
    s.settings.NetworkEnabled = c.network;
    s.settings.NetworkOfflineUntilUnix = c.until;
    s.nowUnix = c.now;
    const OJson state = guiStateObject(s);
    EXPECT_EQ(state["network_remaining_seconds"], c.remaining) << c.until << " " << c.now;
    // The stored end time is shown as it is, even when it has passed or the network is on; only
    // the countdown is adjusted.
    EXPECT_EQ(state["network_offline_until"], c.until);
    EXPECT_EQ(state["network_enabled"], c.network);
  }

  GUIStateSources s;
  // The extra 750 ms are cut off, not rounded up: the text ends in :20, not :21.
  s.bridge.lastSuccessAt = std::chrono::system_clock::time_point(1'700'000'000s + 750ms);
  EXPECT_EQ(guiStateObject(s)["last_success_at"], "2023-11-14T22:13:20Z");
}

// Metadata is joined to the keys by KeyUID. The first key has an entry and gets it as its "zanto"
// member, next to its nine own members; the second has none and goes without that member.
TEST(GUIStateObject, KeyObjectsCarryAllNineMembersAndTheServersMetadata) {
  GUIStateSources s;
  foundKey bare;
  bare.KeyUID = "ZANTO-K-000002";
  s.keys = {sampleKey("ZANTO-K-000001"), bare};
  // The entry for ZANTO-K-000009 matches no key in the list and must not add one: the state still
  // holds two keys.
  s.bridge.keyMetadata = OJson::parse(
      R"({"ZANTO-K-000001":{"binding_mode":"device","user_id":7},"ZANTO-K-000009":{"user_id":9}})");
  s.manualPaths = std::vector<std::string>{"/Users/a/key.zanto"};
  const OJson state = guiStateObject(s);
  ASSERT_EQ(state["keys"].size(), 2u);
  const OJson& first = state["keys"][0];
  EXPECT_EQ(memberNames(first),
            (std::vector<std::string>{"drive_id", "filename", "fingerprint", "key_uid", "manual",
                                      "mount", "owner_hint", "path", "trusted", "zanto"}));
  EXPECT_EQ(first["fingerprint"], std::string(64, 'a'));
  EXPECT_EQ(first["zanto"], OJson::parse(R"({"binding_mode":"device","user_id":7})"));
  // A key with little known about it keeps all nine members, with empty texts and false, while
  // "zanto" is left out rather than set to null.
  EXPECT_EQ(state["keys"][1].dump(),
            R"({"drive_id":"","filename":"","fingerprint":"","key_uid":"ZANTO-K-000002",)"
            R"("manual":false,"mount":"","owner_hint":"","path":"","trusted":false})");
  EXPECT_EQ(state["manual_paths"], OJson::parse(R"(["/Users/a/key.zanto"])"));
}

// The state as the agent builds it, from the simulated Mac and the shared
// records.
class GUIStatePayload : public testing::DashboardEnv {
 protected:
  // Carries the token in the query as t=. With withToken false the request has no token at all, so
  // a caller can test the refusal or set the header instead.
  http::Request request(const std::string& path, bool withToken = true) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.target = path;
    if (withToken) r.rawQuery = "t=" + guiToken();
    return r;
  }
};

// Three sources meet in one list: the volume gives the keys, trust() marks only the first as
// trusted, and the bridge record holds metadata only for the second. Each key must get its own
// values and none of the other's.
TEST_F(GUIStatePayload, ShowsTheScannedKeysWithTrustAndMetadata) {
  const auto anna = testing::sealKey("ZANTO-K-200001", "1234");
  const auto bert = testing::sealKey("ZANTO-K-200002", "5678");
  plugVolume("KEYS");
  putKey("KEYS", "Anna", anna);
  putKey("KEYS", "Bert", bert);
  trust(anna);
  // The payload takes no arguments, so the connection values have to be put into the shared bridge
  // record before it is called.
  updateBridge([&](bridgeState& b) {
    b.config = remoteConfig{kOrigin, "ZTVL-0123456789abcdef0123456789abcdef"};
    b.connected = true;
    b.paired = true;
    b.publicIP = "203.0.113.7";
    b.canonicalServerURL = "https://new.zanto.example";
    b.keyMetadata = OJson::parse(R"({"ZANTO-K-200002":{"preferred":true,"user_id":3}})");
  });

  const OJson state = guiStatePayload();
  ASSERT_EQ(state["keys"].size(), 2u);
  EXPECT_EQ(state["keys"][0]["key_uid"], anna.uid);
  EXPECT_EQ(state["keys"][0]["trusted"], true);
  EXPECT_EQ(state["keys"][0]["owner_hint"], "Anna");
  EXPECT_FALSE(state["keys"][0].contains("zanto"));
  EXPECT_EQ(state["keys"][1]["trusted"], false);
  EXPECT_EQ(state["keys"][1]["zanto"]["preferred"], true);
  EXPECT_EQ(state["server"], kOrigin);
  EXPECT_EQ(state["public_ip"], "203.0.113.7");
  EXPECT_EQ(state["canonical_server_url"], "https://new.zanto.example");
  EXPECT_EQ(state["connection_state"], "online");
  // The expected values here come from the same functions the agent offers, since they depend on
  // the machine or on the temporary home and cannot be written down.
  EXPECT_EQ(state["hardware"], toJson(hardwareInfo()));
  EXPECT_EQ(state["app_root"], applicationRootPath());
  EXPECT_EQ(state["server_config_path"], userSettingsPath());
  EXPECT_EQ(state["pending_approval"], OJson::parse(R"({"active":false})"));
  EXPECT_EQ(state["manual_paths"], nullptr);
  // The number is read after the state was built, so the two agree only if no inventory change is
  // signalled in between.
  EXPECT_EQ(state["inventory_seq"], guiInventorySeq());

  // The manual list file: a list once it can be read, whatever it holds.
  ASSERT_TRUE(ensureStateRoot());
  // The folder must exist by now, because opening a stream makes no folders. The stream is a
  // temporary that closes at the end of the statement, so the content is in the file before the
  // next payload reads it.
  std::ofstream(manualKeysFile()) << "[]";
  EXPECT_EQ(guiStatePayload()["manual_paths"], OJson::array());
  // Replaces the "[]" from before. Text that is not JSON counts as no list and gives null again,
  // not an empty array.
  std::ofstream(manualKeysFile()) << "{not json";
  EXPECT_EQ(guiStatePayload()["manual_paths"], nullptr);
}

TEST_F(GUIStatePayload, ManualOfflinePeriodCountsDownAndEndsByItself) {
  // Connected and paired, so that the offline values below can only come from the network setting
  // and not from a lost connection.
  updateBridge([&](bridgeState& b) {
    b.config = remoteConfig{kOrigin, "ZTVL-0123456789abcdef0123456789abcdef"};
    b.connected = true;
    b.paired = true;
  });
  // The 5 is in minutes and gives a countdown of 300 seconds. The range from 298 to 300 leaves
  // room for the time that passes before the state is built.
  ASSERT_TRUE(saveUserNetworkEnabled(false, 5).status);
  OJson state = guiStatePayload();
  EXPECT_EQ(state["network_enabled"], false);
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["connection_state"], "manual_offline");
  EXPECT_EQ(state["command_state"], "manual_offline");
  EXPECT_EQ(state["pairing_required"], false);
  EXPECT_GE(state["network_remaining_seconds"].get<std::int64_t>(), 298);
  EXPECT_LE(state["network_remaining_seconds"].get<std::int64_t>(), 300);

  // A period whose end has passed: the state itself ends it.
  const std::int64_t past = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            5;
  // Written straight to the settings with an end 5 seconds ago, so the test need not wait for a
  // real period to run out.
  ASSERT_TRUE(writeUserServerSettings(kOrigin, false, false, past, 30, 3, false));
  state = guiStatePayload();
  EXPECT_EQ(state["network_enabled"], true);
  // 0 rather than the past time: the period was ended, not just counted down to nothing. The next
  // lines show the agent online again although the test sets up no new connection.
  EXPECT_EQ(state["network_offline_until"], 0);
  EXPECT_EQ(state["network_remaining_seconds"], 0);
  EXPECT_EQ(state["connection_state"], "online");
}

TEST_F(GUIStatePayload, RoutesNeedTheTokenAndAnswerWhateverTheMethod) {
  // The handlers are called directly, so the path in the request does not choose between them and
  // one path serves all three.
  for (auto handler : {handleGUIState, handleGUILogs, handleGUIScan}) {
    RecordingWriter refused;
    handler(refused, request("/v1/gui-state", false));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "ZANTO Sorvane GUI token refused\n");
  }

  const auto anna = testing::sealKey("ZANTO-K-200003", "1234");
  plugVolume("KEYS");
  putKey("KEYS", "Anna", anna);

  RecordingWriter scan;
  http::Request post = request("/v1/gui-scan");
  // The scan is asked for with POST, while the state and the logs below are read with GET.
  post.method = "POST";
  handleGUIScan(scan, post);
  ASSERT_EQ(scan.status, 200);
  const OJson scanned = scan.json();
  // The scan's reply carries the whole new state beside the count, so the page can show the found
  // keys without asking a second time.
  EXPECT_EQ(memberNames(scanned), (std::vector<std::string>{"count", "ok", "state"}));
  EXPECT_EQ(scanned["count"], 1);
  EXPECT_EQ(scanned["state"]["keys"][0]["key_uid"], anna.uid);

  RecordingWriter state;
  // No token in the query this time: the header alone must be enough.
  http::Request byHeader = request("/v1/gui-state", false);
  byHeader.headers.set("X-ZANTO-GUI-Token", guiToken());
  handleGUIState(state, byHeader);
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["keys"].size(), 1u);

  logf("GUI LOGS PROBE %d", 42);
  RecordingWriter logs;
  handleGUILogs(logs, request("/v1/gui-logs"));
  ASSERT_EQ(logs.status, 200);
  const OJson lines = logs.json();
  EXPECT_EQ(memberNames(lines), (std::vector<std::string>{"lines", "ok"}));
  ASSERT_TRUE(lines["lines"].is_array());
  // The probe must be the newest line, so nothing else may log between logf and the handler. Only
  // the end is compared, because each line begins with its time.
  EXPECT_TRUE(lines["lines"].back().get<std::string>().ends_with("GUI LOGS PROBE 42"));
}

}  // namespace
}  // namespace zanto
