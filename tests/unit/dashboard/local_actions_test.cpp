#include "dashboard/local_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "bridge/pairing_requests.h"
#include "core/bridge_state.h"
#include "core/change_signal.h"
#include "core/state_dir.h"
#include "dashboard/dashboard_fixture.h"
#include "dashboard/gui_state.h"
#include "dashboard/gui_token.h"
#include "inventory/scan.h"
#include "settings/settings_file.h"
#include "settings/user_settings.h"
#include "support/devserver.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUID = "ZTVL-00112233445566778899aabbccddeeff";
// The last_error text of a manual offline period; going back online clears this text and leaves
// another error alone.
constexpr const char* kOfflineMarker = "Mode hors ligne manuel";

using testing::Answer;

// Whole seconds, so a time computed inside a handler can be bracketed by one reading before the
// call and one after.
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LocalActions : public testing::DashboardEnv {
 protected:
  // A server address in the settings file, as the savers need one.
  void configure(const std::string& origin = "https://zanto.example") {
    // A failed ASSERT leaves only this helper, not the test that called it; the later checks would
    // then run without an address.
    ASSERT_TRUE(saveUserServerSettings(origin, false));
  }
};

TEST_F(LocalActions, EveryActionNeedsTheTokenAndPost) {
  const http::Handler handlers[] = {
      handleGUIManualAdd, handleGUINetworkMode, handleGUIAutostart,      handleGUIDashboardStartup,
      handleGUIOpenLog,   handleGUIConfig,      handleGUIAdoptCanonical, handleGUIQuit};
  for (const auto& handler : handlers) {
    Answer refused = call(handler, R"({"enabled":true})", "POST", false);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "ZANTO Sorvane GUI token refused\n");
    for (const char* method : {"GET", "PUT", "post"}) {
      Answer other = call(handler, R"({"enabled":true})", method);
      EXPECT_EQ(other.status, 405) << method;
      EXPECT_EQ(other.body, "{\"error\":\"method refused\",\"ok\":false}\n") << method;
    }
  }
  // None of them got as far as the desk, a port or the files.
  EXPECT_TRUE(desk().dialogs().empty());
  EXPECT_TRUE(desk().opened().empty());
  EXPECT_TRUE(autostart().changes().empty());
  EXPECT_FALSE(fs::exists(userSettingsPath()));
}

TEST_F(LocalActions, NetworkModeRefusalsChangeNothing) {
  // Taken before the refusals, since a change of the sequence would tell the dashboard that
  // something is new.
  const std::uint64_t seq = guiInventorySeq();
  // The checks run in a fixed order: types first, then the minutes when going offline, then the
  // address. "{}" counts as offline for 0 minutes and so fails on the range, 1.5 fails on its
  // type, and 0 and 1441 lie just outside the limits. With enabled true, -4 gets past the range
  // and stops at the missing address.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "mode reseau invalide"},
      {"[1]", "mode reseau invalide"},
      {R"({"enabled":"no","duration_minutes":5})", "mode reseau invalide"},
      {R"({"enabled":false,"duration_minutes":1.5})", "mode reseau invalide"},
      {"{}", "durée Hors ligne invalide : choisissez entre 1 et 1440 minutes"},
      {R"({"enabled":false,"duration_minutes":0})",
       "durée Hors ligne invalide : choisissez entre 1 et 1440 minutes"},
      {R"({"enabled":false,"duration_minutes":1441})",
       "durée Hors ligne invalide : choisissez entre 1 et 1440 minutes"},
      // Back online the minutes are not looked at; without an address
      // nothing can be stored.
      {R"({"enabled":true,"duration_minutes":-4})", "adresse ZANTO non configuree"},
      {R"({"enabled":false,"duration_minutes":30})", "adresse ZANTO non configuree"},
  };
  for (const auto& c : cases) {
    Answer a = call(handleGUINetworkMode, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  EXPECT_FALSE(fs::exists(userSettingsPath()));
  EXPECT_EQ(guiInventorySeq(), seq);
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(bridgeSnapshot().lastError, "");
}

TEST_F(LocalActions, OfflineAndBackAsTheStateAndTheServerSeeThem) {
  testing::DevServer server;
  ASSERT_TRUE(server.ok()) << server.startError();
  configure(server.origin());
  updateBridge([&](bridgeState& s) {
    s.config = remoteConfig{server.origin(), kUID};
    s.connected = true;
    s.failures = 3;
  });

  // Without a device token the switch reports no presence.
  Answer unpaired = call(handleGUINetworkMode, R"({"enabled":false,"duration_minutes":2})");
  ASSERT_EQ(unpaired.status, 200) << unpaired.body;
  ASSERT_EQ(call(handleGUINetworkMode, R"({"enabled":true})").status, 200);

  const std::string bootstrap = server.bootstrap().value("token", "");
  auto token = remotePair(server.origin(), kUID, "", bootstrap, std::string(64, 'd'));
  ASSERT_TRUE(token) << token.error().message;
  updateBridge([&](bridgeState& s) {
    s.token = *token;
    s.paired = true;
    s.connected = true;
    s.failures = 3;
  });
  (void)scanPortableKeys();  // the observer's first look has signalled already
  newLines();
  const std::uint64_t seq = guiInventorySeq();
  const std::int64_t before = nowUnix();
  Answer offline = call(handleGUINetworkMode, R"({"enabled":false,"duration_minutes":1})");
  ASSERT_EQ(offline.status, 200) << offline.body;
  OJson reply = offline.json();
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_EQ(reply["message"], "ZANTO Sorvane est Hors ligne pour 1 minute(s).");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_GE(reply["offline_until"].get<std::int64_t>(), before + 60);
  EXPECT_LE(reply["offline_until"].get<std::int64_t>(), nowUnix() + 60);
  EXPECT_EQ(offline.body.find("\"enabled\""), 1u);  // members in sorted order
  EXPECT_EQ(guiInventorySeq(), seq + 1);
  EXPECT_EQ(newLines(), std::vector<std::string>{"NETWORK MODE MANUAL OFFLINE"});
  const userSettings stored = loadUserServerSettings();
  EXPECT_FALSE(stored.NetworkEnabled);
  EXPECT_EQ(stored.NetworkOfflineUntilUnix, reply["offline_until"].get<std::int64_t>());

  OJson state = guiStatePayload();
  EXPECT_EQ(state["last_error"], kOfflineMarker);
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["command_failures"], 0);
  EXPECT_EQ(state["connection_state"], "manual_offline");

  // The state report reaches the server on its own task, once.
  json presence = json::array();
  for (int i = 0; i < 500 && presence.empty(); ++i) {
    presence = server.requests("presence");
    if (presence.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0]["body"]["state"]["status"], "offline_manual");

  Answer online = call(handleGUINetworkMode, R"({"enabled":true,"duration_minutes":0})");
  ASSERT_EQ(online.status, 200) << online.body;
  EXPECT_EQ(online.json(), OJson::parse(R"({"enabled":true,"message":"ZANTO Sorvane repasse En )"
                                        R"(ligne.","offline_until":0,"ok":true})"));
  EXPECT_EQ(bridgeSnapshot().lastError, "");
  EXPECT_EQ(newLines(), std::vector<std::string>{"NETWORK MODE ONLINE ENABLED"});
  EXPECT_TRUE(loadUserServerSettings().NetworkEnabled);

  // Only the offline marker is cleared; a newer error stays.
  ASSERT_EQ(call(handleGUINetworkMode, R"({"enabled":false,"duration_minutes":1440})").status, 200);
  updateBridge([](bridgeState& s) {
    s.lastError = "HTTP 502";
    s.lastErrorKind = ChannelFault::ServerError;
  });
  ASSERT_EQ(call(handleGUINetworkMode, R"({"enabled":true})").status, 200);
  EXPECT_EQ(bridgeSnapshot().lastError, "HTTP 502");
  EXPECT_EQ(bridgeSnapshot().lastErrorKind, ChannelFault::ServerError);

  // Shown on the desktop's own lane, in any order: three of each.
  const std::string off =
      "Mode Hors ligne active manuellement. Les approbations distantes sont suspendues.";
  const std::string on = "Mode En ligne active. Reconnexion au Centre ZANTO en cours.";
  auto shown = notified("ZANTO Sorvane", 6);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{on, on, on, off, off, off}));
  // The last switch offline sends a second report; none came from the first,
  // unpaired one.
  for (int i = 0; i < 500 && server.requests("presence").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.requests("presence").size(), 2u);
  EXPECT_EQ(server.violations(), json::array());
}

TEST_F(LocalActions, AutostartFollowsTheBodyAndReportsItsFailure) {
  const struct {
    const char* body;
    bool enabled;
    const char* method;
  } cases[] = {
      {R"({"enabled":true})", true, "LaunchAgent macOS · moteur"},
      {"not json", false, "LaunchAgent macOS"},
      {R"({"enabled":true})", true, "LaunchAgent macOS · moteur"},
      {R"({"enabled":"yes"})", false, "LaunchAgent macOS"},
  };
  for (const auto& c : cases) {
    Answer a = call(handleGUIAutostart, c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), OJson({{"enabled", c.enabled}, {"method", c.method}, {"ok", true}}));
    EXPECT_EQ(autostart().enabled(), c.enabled) << c.body;
  }
  // The system refuses the change.
  autostart().setFailure("the LaunchAgents folder cannot be made");
  Answer failed = call(handleGUIAutostart, R"({"enabled":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["ok"], false);
  EXPECT_EQ(failed.error(), "the LaunchAgents folder cannot be made");
}

TEST_F(LocalActions, DashboardStartupIsStoredAndAnEnabledAutostartRewritten) {
  EXPECT_EQ(call(handleGUIDashboardStartup, "{").error(), "configuration Dashboard invalide");
  Answer noAddress = call(handleGUIDashboardStartup, R"({"enabled":true})");
  EXPECT_EQ(noAddress.status, 500);
  EXPECT_EQ(noAddress.error(), "adresse ZANTO non configurée");
  newLines();

  configure();
  Answer on = call(handleGUIDashboardStartup, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json(), OJson::parse(R"({"enabled":true,"message":"Le Dashboard s'affichera au )"
                                    R"(prochain démarrage automatique.","ok":true})"));
  EXPECT_TRUE(loadUserServerSettings().DashboardOnStartup);
  EXPECT_TRUE(autostart().changes().empty());  // autostart is off: left alone
  EXPECT_EQ(newLines(), std::vector<std::string>{"DASHBOARD STARTUP PREFERENCE enabled=true"});

  ASSERT_TRUE(autostart().set(true).ok());
  Answer off = call(handleGUIDashboardStartup, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json()["message"],
            "Le Dashboard restera masqué au prochain démarrage automatique.");
  EXPECT_FALSE(loadUserServerSettings().DashboardOnStartup);
  // Written again, as enabled.
  EXPECT_EQ(autostart().changes(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(autostart().enabled());
  EXPECT_EQ(newLines(), std::vector<std::string>{"DASHBOARD STARTUP PREFERENCE enabled=false"});
}

TEST_F(LocalActions, OpenLogMakesAMissingFileAndOpensIt) {
  const std::string path = statePath("zanto_sorvane.log");
  fs::remove(path);
  Answer opened = call(handleGUIOpenLog, "");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json(), OJson({{"ok", true}, {"path", path}}));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(desk().opened(), std::vector<std::string>{path});
  EXPECT_EQ(newLines(), std::vector<std::string>{"LOG FILE OPENED path=\"" + path + "\""});

  // No opener to start.
  desk().failOpening("no application opens the file");
  Answer failed = call(handleGUIOpenLog, "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "no application opens the file");
  EXPECT_TRUE(newLines().empty());
}

TEST_F(LocalActions, ConfigurationSavesTheAddressAndTheTimings) {
  // The rows build on each other, as each saves into the same settings. A retry of 45 is stored as
  // 30, a refresh of 90 as 60 and one of 1 as 3, while 0, 120 and 12 are kept. The second row
  // omits the retry and so shows the 30 of the first; changing the order of rows changes the
  // expected numbers.
  const struct {
    const char* body;
    int retry;
    int refresh;
  } cases[] = {
      {R"({"server_url":"https://a.example/login.php","degraded_retry_seconds":45})", 30, 3},
      {R"({"server_url":"https://a.example","startup_refresh_seconds":90})", 30, 60},
      {R"({"server_url":"https://a.example","degraded_retry_seconds":0,)"
       R"("startup_refresh_seconds":1})",
       0, 3},
      // Absent or null numbers keep the stored ones.
      {R"({"server_url":"https://b.example","degraded_retry_seconds":null})", 0, 3},
      {R"({"server_url":"https://b.example","degraded_retry_seconds":120,)"
       R"("startup_refresh_seconds":12})",
       120, 12},
      {R"({"server_url":"https://b.example"})", 120, 12},
  };
  for (const auto& c : cases) {
    Answer a = call(handleGUIConfig, c.body);
    ASSERT_EQ(a.status, 200) << c.body << " " << a.body;
    OJson reply = a.json();
    EXPECT_EQ(reply["degraded_retry_seconds"], c.retry) << c.body;
    EXPECT_EQ(reply["startup_refresh_seconds"], c.refresh) << c.body;
    EXPECT_EQ(reply["config_path"], userSettingsPath());
    EXPECT_EQ(reply["message"], "Configuration ZANTO enregistrée.");
    const userSettings stored = loadUserServerSettings();
    EXPECT_EQ(stored.DegradedRetrySeconds, c.retry) << c.body;
    EXPECT_EQ(stored.StartupRefreshSeconds, c.refresh) << c.body;
    // Compared with the reply, not the request, because the address is brought to a standard form:
    // the first row sends one ending in /login.php.
    EXPECT_EQ(stored.ServerURL, reply["server_url"].get<std::string>()) << c.body;
    // An address saved through this action is marked as entered by hand.
    EXPECT_TRUE(stored.ManualServerURL);
  }
  EXPECT_EQ(loadUserServerSettings().ServerURL, "https://b.example");

  // One number of the wrong type refuses the whole request, even with a good address beside it.
  // Plain http is refused for a remote host, and an address is required even when only a timing is
  // to change.
  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {"", "configuration invalide"},
      {R"({"server_url":"https://c.example","degraded_retry_seconds":"30"})",
       "configuration invalide"},
      {R"({"server_url":"https://c.example","startup_refresh_seconds":2.5})",
       "configuration invalide"},
      {R"({"server_url":"http://c.example"})", "ZANTO Sorvane exige HTTPS (sauf localhost)"},
      {R"({"degraded_retry_seconds":60})", "adresse ZANTO vide"},
  };
  for (const auto& c : refused) {
    Answer a = call(handleGUIConfig, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(loadUserServerSettings().ServerURL, "https://b.example");
  // The last refused body carried a valid 60; the 120 of the table above shows that it was not
  // stored ahead of the address check.
  EXPECT_EQ(loadUserServerSettings().DegradedRetrySeconds, 120);
}

// A state folder that cannot take a record is the agent's failure on every
// route: 500, in one form that names it. A folder in place of the record
// makes the write fail whoever runs the test.
TEST_F(LocalActions, AStateFolderThatCannotBeWrittenIs500OnEveryRoute) {
  configure();
  updateBridge([](bridgeState& s) { s.config = {"https://zanto.example", kUID}; });
  const struct {
    const char* route;
    http::Handler handler;
    const char* body;
    std::string record;
  } cases[] = {
      {"gui-network-mode", handleGUINetworkMode, R"({"enabled":false,"duration_minutes":5})",
       userSettingsPath()},
      {"gui-dashboard-startup", handleGUIDashboardStartup, R"({"enabled":true})",
       userSettingsPath()},
      {"gui-config", handleGUIConfig, R"({"server_url":"https://other.example"})",
       statePath("server.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    std::error_code ec;
    fs::remove(c.record, ec);
    fs::create_directory(c.record);
    Answer a = call(c.handler, c.body);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_TRUE(a.error().starts_with("impossible d'écrire dans le dossier de ZANTO Sorvane : ") &&
                a.error().find(c.record) != std::string::npos)
        << a.error();
    fs::remove(c.record);
    configure();
  }
}

TEST_F(LocalActions, CanonicalAddressIsAdoptedOnlyWhenPublished) {
  EXPECT_EQ(call(handleGUIAdoptCanonical, "[").error(), "adresse canonique invalide");
  EXPECT_EQ(call(handleGUIAdoptCanonical, R"({"server_url":1})").error(),
            "adresse canonique invalide");
  // Well-formed but not paired: the pairing is checked before the question of which address was
  // published.
  Answer unpaired = call(handleGUIAdoptCanonical, R"({"server_url":"https://new.example"})");
  EXPECT_EQ(unpaired.status, 400);
  EXPECT_EQ(unpaired.error(), "le poste doit être associé à ZANTO avant une migration de domaine");

  // canonicalServerURL is the published address; only a request that matches it may move the
  // bridge.
  updateBridge([](bridgeState& s) {
    s.config = remoteConfig{"https://old.example", kUID};
    s.token = "device-token";
    s.paired = true;
    s.connected = true;
    s.canonicalServerURL = "https://new.example";
  });
  Answer other = call(handleGUIAdoptCanonical, R"({"server_url":"https://other.example"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.error(), "cette adresse n’est pas publiée par le Centre ZANTO connecté");
  Answer adopted = call(handleGUIAdoptCanonical, R"({"server_url":"https://NEW.example/"})");
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  EXPECT_EQ(adopted.json(),
            OJson({{"message",
                    "Nouvelle adresse ZANTO adoptée sans transférer le jeton vers un serveur "
                    "non approuvé."},
                   {"ok", true},
                   {"server_url", "https://new.example"}}));
  EXPECT_EQ(bridgeSnapshot().config.ServerURL, "https://new.example");
  // The device token survives the move, so the computer need not pair again.
  EXPECT_EQ(bridgeSnapshot().token, "device-token");
}

TEST_F(LocalActions, ManualKeyComesFromTheFileChooser) {
  desk().dismiss();
  Answer cancelled = call(handleGUIManualAdd, "");
  EXPECT_EQ(cancelled.status, 400);
  EXPECT_EQ(cancelled.error(), "sélection annulée");

  const std::string notKey = home() + "/notes.txt";
  std::ofstream(notKey) << "hello";
  desk().answer(notKey);
  Answer refused = call(handleGUIManualAdd, "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(fs::exists(manualKeysFile()));
  EXPECT_TRUE(newLines().empty());

  const testing::SealedKey key = testing::sealKey("ZANTO-K-314159", "pin-2718");
  fs::create_directories(home() + "/Documents");
  const std::string path = home() + "/Documents/Ada-ZANTO-K-314159.zanto";
  std::ofstream(path) << key.document;
  desk().answer(path);
  Answer added = call(handleGUIManualAdd, "");
  ASSERT_EQ(added.status, 200) << added.body;
  OJson reply = added.json();
  EXPECT_EQ(reply["path"], path);
  ASSERT_EQ(reply["state"]["keys"].size(), 1u);
  EXPECT_EQ(reply["state"]["keys"][0]["key_uid"], "ZANTO-K-314159");
  EXPECT_EQ(reply["state"]["keys"][0]["manual"], true);
  EXPECT_EQ(reply["state"]["manual_paths"], OJson::array({path}));
  EXPECT_EQ(newLinesStarting({"MANUAL"}),
            std::vector<std::string>{"MANUAL ZANTO KEY ADDED path=\"" + path + "\""});
  // Three choosers, each with the prompt of the dashboard.
  auto shown = desk().dialogs();
  ASSERT_EQ(shown.size(), 3u);
  for (auto& d : shown) {
    EXPECT_EQ(d.kind, "file");
    EXPECT_EQ(d.prompt, "Ajouter une ZANTO KEY");
  }
}

}  // namespace
}  // namespace zanto
