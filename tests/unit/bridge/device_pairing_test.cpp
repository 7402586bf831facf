#include "bridge/device_pairing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "app/options.h"
#include "bridge/pairing_requests.h"
#include "bridge/remote_config.h"
#include "browser_api/pairing.h"
#include "core/bridge_state.h"
#include "core/command.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "inventory/secure_store.h"
#include "os/paths.h"
#include "settings/user_settings.h"
#include "support/devserver.h"
#include "support/macsim_env.h"
#include "support/memory_env.h"
#include "support/stdin_pipe.h"
#include "support/test_paths.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers typed in advance; an absent answer is the end of the input.
class ScriptedConsole final : public PairingConsole {
 public:
  // An empty string is an answer, that of a user who just presses Return. An absent value or an
  // exhausted queue ends the input.
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> transcript;  // printed lines, and each prompt after "? "
  int prompts = 0;

  void printLine(std::string_view line) override { transcript.emplace_back(line); }
  std::optional<std::string> prompt(std::string_view text) override {
    // Counted before the end is checked, so a test notices a question put to a console that has
    // already ended.
    ++prompts;
    transcript.push_back("? " + std::string(text));
    // The end is final: answers queued later are not handed out, as with a closed standard input.
    if (ended_ || answers.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    auto answer = answers.front();
    answers.pop_front();
    ended_ = !answer;
    return answer;
  }
  bool ended() const override { return ended_; }

 private:
  bool ended_ = false;
};

std::string readFile(const std::string& path) {
  auto text = readWholeFile(path, kAnySize);
  return text ? *text : std::string();
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// On the stand-ins of the ports, or on the simulated Mac where a child
// process of the agent pairs with its own ports.
template <class Env>
class PairingTest : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    ASSERT_TRUE(server_.ok()) << server_.startError();
    resetBridgeStateForTest();
    resetPairingForTest("000000");
    setOptions({});
  }
  void TearDown() override {
    EXPECT_EQ(server_.violations(), json::array());
    setOptions({});
    resetPairingForTest("000000");
    resetBridgeStateForTest();
    Env::TearDown();
  }

  // The result points into the fixture and must not outlive it. The embedded record is read when
  // pairing asks for it, so a test may still set it after this call.
  PairingInputs inputs() {
    PairingInputs in;
    in.embeddedBootstrap = [this] { return embedded_; };
    in.console = &console_;
    return in;
  }
  bool pairNow() { return ensureRemotePairing(inputs()); }

  // A zanto-pair.json for the development server (or members' server_url).
  std::string dropBootstrap(const std::string& folder, const json& members = json::object()) {
    json made = server_.bootstrap(members);
    EXPECT_TRUE(made.contains("file_text")) << made;
    const std::string path = this->home() + "/" + folder + "/zanto-pair.json";
    writeFile(path, made.value("file_text", ""));
    return path;
  }
  // server.json as an earlier run left it.
  void configure(const std::string& origin, const std::string& uid) {
    ASSERT_TRUE(saveRemoteConfig(origin, uid));
  }

  std::string log() const {
    // Flushes first, because log lines may still be on their way to the file when a test wants to
    // count them.
    flushLog();
    return readFile(statePath("zanto_sorvane.log"));
  }
  std::size_t logged(const std::string& line) const { return occurrences(log(), line); }

  std::string keychain(const std::string& name) const {
    // A failed read, a missing item and an empty one all give empty text here; tests that need to
    // tell them apart ask the store directly.
    auto item = secureStoreGet(name);
    return item && item->found ? item->bytes : std::string();
  }
  remoteConfig config() const { return bridgeSnapshot().config; }
  std::string tokenItem() const {
    // The item's name comes from the bridge's current config, so this finds the token only after a
    // run has filled the config in.
    return keychain(remoteTokenName(config().ServerURL, config().DeviceUID));
  }
  std::string secretItem() const {
    return keychain(remoteDeviceSecretName(config().ServerURL, config().DeviceUID));
  }
  std::string liveServerToken(const std::string& uid) const {
    json d = server_.device(uid);
    if (d.is_null()) return {};
    // Takes the first token not marked as revoked; one without that mark is treated as revoked. An
    // unknown device gives empty text.
    for (const auto& t : d["tokens"])
      if (!t.value("revoked", true)) return t.value("token", "");
    return {};
  }
  // The log puts values between double quotes. Including the closing quote keeps a value from
  // matching the beginning of a longer one.
  std::string quoted(const std::string& text) const { return "\"" + text + "\""; }

  // Paired under "http://localhost:PORT", then left as an earlier version
  // left it: token, secret and server.json under "http://LocalHost:PORT".
  struct FormerPairing {
    // The former member holds the spelling with capitals, the canonical one the same address in
    // lower case; the other three are the device's identity, which must survive the change of
    // spelling.
    std::string former, canonical, uid, token, secret;
  };
  FormerPairing pairUnderFormerSpelling() {
    // The last colon stands before the port, so this keeps it: ":5000" for an origin ending in
    // port 5000.
    const std::string port = server_.origin().substr(server_.origin().rfind(':'));
    FormerPairing p;
    p.former = "http://LocalHost" + port;
    p.canonical = "http://localhost" + port;
    // Pairs for real first, so the token and the secret moved below are ones the server knows.
    dropBootstrap("Downloads", {{"server_url", p.canonical}});
    EXPECT_TRUE(pairNow());
    p.uid = config().DeviceUID;
    p.token = tokenItem();
    p.secret = secretItem();
    // The items under the canonical names must go, or the next run would find them there and never
    // look under the former spelling.
    for (const auto& name :
         {remoteTokenName(p.canonical, p.uid), remoteDeviceSecretName(p.canonical, p.uid)})
      secureStoreDelete(name);
    const DeviceItemNames old = deviceItemNamesAsWritten(p.former, p.uid);
    EXPECT_TRUE(secureStorePut(old.token, p.token));
    EXPECT_TRUE(secureStorePut(old.secret, p.secret));
    writeFile(remoteConfigPath(),
              "{\n  \"server_url\": \"" + p.former + "\",\n  \"device_uid\": \"" + p.uid + "\"\n}");
    // Memory is cleared last, so the next run has only the rewritten files and keychain items to
    // go by.
    resetBridgeStateForTest();
    setFormerOriginSpellings({});
    return p;
  }

  testing::DevServer server_;
  ScriptedConsole console_;
  std::optional<remoteBootstrapConfig> embedded_;
};

using DevicePairing = PairingTest<testing::MemoryEnv>;
using DevicePairingOnMac = PairingTest<testing::MacsimEnv>;

TEST_F(DevicePairing, BootstrapFilePairsAFreshAgentAndIsRetired) {
  const std::string file = dropBootstrap("Downloads");
  const json pairing = json::parse(readFile(file));
  ASSERT_TRUE(pairNow());

  const std::string origin = server_.origin();
  const remoteConfig c = config();
  EXPECT_EQ(c.ServerURL, origin);
  EXPECT_TRUE(std::regex_match(c.DeviceUID, std::regex("ZTVL-[0-9a-f]{32}"))) << c.DeviceUID;
  EXPECT_EQ(readFile(remoteConfigPath()), "{\n  \"server_url\": \"" + origin +
                                              "\",\n  \"device_uid\": \"" + c.DeviceUID + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(remoteConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file));

  const bridgeState bridge = bridgeSnapshot();
  EXPECT_TRUE(bridge.paired);
  EXPECT_EQ(bridge.token, tokenItem());
  EXPECT_EQ(bridge.token, liveServerToken(c.DeviceUID));
  EXPECT_TRUE(std::regex_match(secretItem(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(server_.device(c.DeviceUID).value("secret", ""), secretItem());
  EXPECT_EQ(pairedOrigin(), origin);
  const userSettings settings = loadUserServerSettings();
  EXPECT_EQ(settings.ServerURL, origin);
  EXPECT_FALSE(settings.ManualServerURL);

  // A secret made in this run is not tried for recovery.
  EXPECT_EQ(server_.requests("recover").size(), 0u);
  json pairs = server_.requests("pair");
  ASSERT_EQ(pairs.size(), 1u);
  const json& body = pairs[0]["body"];
  EXPECT_EQ(body["code"], "");
  EXPECT_EQ(body["bootstrap_token"], pairing["bootstrap_token"]);
  EXPECT_EQ(body["device_uid"], c.DeviceUID);
  EXPECT_EQ(body["device_secret"], secretItem());
  EXPECT_EQ(body["hostname"], deviceHostName());
  EXPECT_TRUE(desk().dialogs().empty());

  const std::string text = log();
  const auto start = text.find("AUTO PAIR START origin=" + quoted(origin));
  const auto removed = text.find("AUTO PAIR BOOTSTRAP REMOVED file=" + quoted(file));
  const auto ok =
      text.find("AUTO PAIRING OK origin=" + quoted(origin) + " device=" + quoted(c.DeviceUID));
  ASSERT_NE(start, std::string::npos) << text;
  ASSERT_NE(removed, std::string::npos) << text;
  ASSERT_NE(ok, std::string::npos) << text;
  EXPECT_LT(start, removed);
  EXPECT_LT(removed, ok);
}

TEST_F(DevicePairing, StoredTokenIsUsedAndAnyBootstrapFileStillRetired) {
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  const std::string token = bridgeSnapshot().token;
  resetBridgeStateForTest();

  const std::string second = dropBootstrap("Desktop/ZANTO");
  ASSERT_TRUE(pairNow());
  EXPECT_EQ(bridgeSnapshot().token, token);
  EXPECT_TRUE(bridgeSnapshot().paired);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(logged("AUTO PAIR BOOTSTRAP REMOVED file=" + quoted(second)), 1u);
  EXPECT_TRUE(desk().dialogs().empty());
  EXPECT_EQ(server_.requests("pair").size(), 1u);
  json registered = server_.requests("register_secret");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["body"]["device_secret"], secretItem());

  // The server refusing the secret costs only a warning.
  server_.fault({{"kind", "status"}, {"action", "register_secret"}, {"status", 500}});
  ASSERT_TRUE(pairNow());
  EXPECT_EQ(logged("DEVICE IDENTITY REGISTER WARNING \"HTTP 500\""), 1u);
  EXPECT_EQ(bridgeSnapshot().token, token);
}

// The attack of a dropped file: a paired agent finds a bootstrap record for
// another server in a Downloads subfolder. Nothing changes unless the desk
// user chooses the new server.
TEST_F(DevicePairing, ABootstrapFileForAnotherServerNeedsTheDesksChoice) {
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  const std::string origin = server_.origin();
  const std::string uid = config().DeviceUID;
  const std::string token = bridgeSnapshot().token;
  const std::string serverJson = readFile(remoteConfigPath());
  const std::string settingsText = readFile(userSettingsPath());
  const std::string attacker = "https://127.0.0.1:1";
  const std::string keep = "Conserver " + origin;
  const std::string use = "Utiliser " + attacker;

  struct Case {
    const char* name;
    std::function<void(testing::MemoryDesktop&)> answer;  // nothing: none scripted
    std::string reason;
  };
  const Case cases[] = {
      {"kept", [&](testing::MemoryDesktop& d) { d.answer(keep); }, "refused"},
      {"dismissed", [](testing::MemoryDesktop& d) { d.dismiss(); }, "refused"},
      {"nobody at the desk", {}, "refused"},
      {"no answer before the time-out", [](testing::MemoryDesktop& d) { d.timeOut(); },
       "unanswered"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetBridgeStateForTest();
    const std::string file =
        dropBootstrap("Downloads/invoice-" + std::to_string(++round), {{"server_url", attacker}});
    const std::size_t shownBefore = desk().dialogs().size();
    if (c.answer) c.answer(desk());
    PairingInputs in = inputs();
    in.serverSwitchTimeout = std::chrono::milliseconds(1500);
    ASSERT_TRUE(ensureRemotePairing(in));

    auto shown = desk().dialogs();
    ASSERT_EQ(shown.size(), shownBefore + 1);
    const testing::ShownDialog& d = shown.back();
    for (const std::string& part : {origin, attacker, file})
      EXPECT_NE(d.prompt.find(part), std::string::npos) << d.prompt;
    EXPECT_EQ(d.buttons, (std::vector<std::string>{use, keep}));
    EXPECT_EQ(d.defaultButton, keep);
    EXPECT_EQ(d.cancelButton, keep);

    // Still this server's agent, with its token, its files and its browser
    // pairing; the file lies aside, and says so once.
    EXPECT_EQ(config().ServerURL, origin);
    EXPECT_EQ(bridgeSnapshot().token, token);
    EXPECT_EQ(pairedOrigin(), origin);
    EXPECT_EQ(readFile(remoteConfigPath()), serverJson);
    EXPECT_EQ(readFile(userSettingsPath()), settingsText);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file + ".refused"));
    EXPECT_EQ(logged("AUTO PAIR BOOTSTRAP SET ASIDE file=" + quoted(file) +
                     " aside=" + quoted(file + ".refused") + " origin=" + quoted(attacker) +
                     " current=" + quoted(origin) + " reason=" + c.reason),
              1u);

    // The next run neither asks again nor moves.
    resetBridgeStateForTest();
    ASSERT_TRUE(pairNow());
    EXPECT_EQ(desk().dialogs().size(), shownBefore + 1);
    EXPECT_EQ(config().ServerURL, origin);
  }
  EXPECT_EQ(server_.requests("pair").size(), 1u);
  EXPECT_EQ(logged("AUTO PAIR START origin=" + quoted(attacker)), 0u);

  // A file that cannot be renamed aside is remembered instead.
  resetBridgeStateForTest();
  const std::string stuck = dropBootstrap("Downloads/stuck", {{"server_url", attacker}});
  fs::create_directories(stuck + ".refused/occupied");
  ASSERT_TRUE(pairNow());
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(logged("AUTO PAIR BOOTSTRAP SET ASIDE file=" + quoted(stuck) + " aside=\"\""), 1u);
  const std::size_t shown = desk().dialogs().size();
  resetBridgeStateForTest();
  ASSERT_TRUE(pairNow());
  EXPECT_EQ(desk().dialogs().size(), shown);
  EXPECT_EQ(config().ServerURL, origin);
  fs::remove(stuck);

  // The desk's choice of the new server moves the agent, as a bootstrap
  // file always did.
  resetBridgeStateForTest();
  const std::string chosen = dropBootstrap("Downloads/invoice-9", {{"server_url", attacker}});
  desk().answer(use);
  EXPECT_FALSE(pairNow());  // nothing answers at the new origin
  EXPECT_EQ(logged("AUTO PAIR SERVER CHANGE ACCEPTED file=" + quoted(chosen) +
                   " origin=" + quoted(attacker) + " previous=" + quoted(origin)),
            1u);
  EXPECT_EQ(config().ServerURL, attacker);
  EXPECT_EQ(config().DeviceUID, uid);
  EXPECT_EQ(pairedOrigin(), attacker);
  EXPECT_EQ(loadUserServerSettings().ServerURL, attacker);
  EXPECT_EQ(logged("AUTO PAIR START origin=" + quoted(attacker)), 1u);
}

// The ways a secret store fails to answer: locked, failing, hanging.
struct StoreFault {
  const char* name;
  std::function<void(testing::MemorySecretStore&)> fault;
};
const StoreFault kStoreFaults[] = {
    {"locked",
     [](testing::MemorySecretStore& s) { s.setUnavailable("User interaction is not allowed."); }},
    {"failing reads",
     [](testing::MemorySecretStore& s) {
       s.failReads("exit status 1: SecKeychainSearchCopyNext: internal error");
     }},
    {"hanging reads", [](testing::MemorySecretStore& s) { s.failReads("operation timed out"); }},
};

// A store that cannot answer (locked, failing, hanging) is no empty one: a
// bootstrap file for another server waits, unasked and untouched, and
// nothing is written until the store can say whether a token is held.
TEST_F(DevicePairing, ABootstrapFileForAnotherServerWaitsForTheStoreToAnswer) {
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  const std::string origin = server_.origin();
  const std::string serverJson = readFile(remoteConfigPath());
  const std::string settingsText = readFile(userSettingsPath());
  const std::string attacker = "https://127.0.0.1:1";
  int round = 0;
  for (const auto& c : kStoreFaults) {
    SCOPED_TRACE(c.name);
    resetBridgeStateForTest();
    const std::string file =
        dropBootstrap("Downloads/invoice-" + std::to_string(++round), {{"server_url", attacker}});
    const std::string text = readFile(file);
    const std::size_t shownBefore = desk().dialogs().size();
    c.fault(secrets());
    for (int turn = 0; turn < 2; ++turn) EXPECT_FALSE(pairNow());
    EXPECT_EQ(desk().dialogs().size(), shownBefore);
    EXPECT_EQ(readFile(file), text);
    EXPECT_EQ(readFile(remoteConfigPath()), serverJson);
    EXPECT_EQ(readFile(userSettingsPath()), settingsText);
    EXPECT_EQ(pairedOrigin(), origin);
    EXPECT_EQ(logged("AUTO PAIR BOOTSTRAP DEFERRED file=" + quoted(file) +
                     " origin=" + quoted(attacker) + " current=" + quoted(origin)),
              1u);

    // Once the store answers the desk is asked, and keeps this server.
    secrets().setUnavailable(std::nullopt);
    secrets().failReads(std::nullopt);
    desk().answer("Conserver " + origin);
    resetBridgeStateForTest();
    ASSERT_TRUE(pairNow());
    EXPECT_EQ(desk().dialogs().size(), shownBefore + 1);
    EXPECT_TRUE(fs::exists(file + ".refused"));
    EXPECT_EQ(config().ServerURL, origin);
  }
  EXPECT_EQ(logged("AUTO PAIR START origin=" + quoted(attacker)), 0u);
  EXPECT_EQ(server_.requests("pair").size(), 1u);
}

// The device secret and token are never replaced because a read failed: the
// turn is skipped, said once, and the device recovers at the first turn
// after the store answers again.
TEST_F(DevicePairing, ATurnTheStoreCannotAnswerIsSkippedAndRecoveryFollowsAtOnce) {
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  const std::string origin = server_.origin();
  const std::string uid = config().DeviceUID;
  const std::string secret = secretItem();
  ASSERT_EQ(secret.size(), 64u);
  // A personalised program carries its record for good: nothing may pair
  // with it instead of recovering.
  auto record = parseBootstrapRecord(server_.bootstrap().value("file_text", ""));
  ASSERT_TRUE(record);
  embedded_ = *record;
  std::size_t outages = 0;
  for (const auto& c : kStoreFaults) {
    SCOPED_TRACE(c.name);
    const std::size_t recovers = server_.requests("recover").size();
    // The server refused the token while the store could not answer (a
    // locked Keychain cannot even delete it).
    c.fault(secrets());
    clearRemotePairing(origin, uid);
    for (int turn = 0; turn < 2; ++turn) EXPECT_FALSE(pairNow());
    ++outages;
    EXPECT_EQ(logged("SERVER PAIRING DEFERRED error="), outages);
    EXPECT_EQ(server_.requests("recover").size(), recovers);
    EXPECT_EQ(server_.requests("pair").size(), 1u);
    secrets().setUnavailable(std::nullopt);
    secrets().failReads(std::nullopt);
    EXPECT_EQ(secretItem(), secret);

    ASSERT_TRUE(pairNow());
    EXPECT_EQ(server_.requests("recover").size(), recovers + 1);
    EXPECT_EQ(secretItem(), secret);
    EXPECT_EQ(tokenItem(), bridgeSnapshot().token);
    EXPECT_EQ(liveServerToken(uid), bridgeSnapshot().token);
  }
  EXPECT_EQ(server_.device(uid).value("secret", ""), secret);
  EXPECT_EQ(logged("DEVICE IDENTITY ERROR"), 0u);
}

TEST_F(DevicePairing, LostTokenIsRecoveredWithTheDeviceSecret) {
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  const std::string origin = server_.origin();
  const std::string uid = config().DeviceUID;
  const std::string first = bridgeSnapshot().token;

  struct Case {
    const char* name;
    // Each case damages the stored token in its own way; the device secret is left intact, and
    // recovery depends on it.
    std::function<void()> loseToken;
  };
  // A stored token of 31 bytes is treated like a missing one: it is not sent but replaced through
  // recovery.
  const Case cases[] = {
      {"token item deleted", [&] { secureStoreDelete(remoteTokenName(origin, uid)); }},
      {"token item of 31 bytes",
       [&] { ASSERT_TRUE(secureStorePut(remoteTokenName(origin, uid), std::string(31, 't'))); }},
  };
  // Recovery issues a new token each time, so every round compares with the token of the round
  // before, not with the first.
  std::string previous = first;
  std::size_t recoveries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.loseToken();
    resetBridgeStateForTest();
    ASSERT_TRUE(pairNow());
    ++recoveries;
    const std::string token = bridgeSnapshot().token;
    EXPECT_NE(token, previous);
    EXPECT_EQ(tokenItem(), token);
    EXPECT_EQ(liveServerToken(uid), token);
    EXPECT_EQ(config().DeviceUID, uid);
    EXPECT_EQ(server_.requests("recover").size(), recoveries);
    EXPECT_EQ(logged("SERVER PAIRING RECOVERY START origin=" + quoted(origin)), recoveries);
    EXPECT_EQ(
        logged("SERVER PAIRING RECOVERED origin=" + quoted(origin) + " device=" + quoted(uid)),
        recoveries);
    previous = token;
  }
  // Both tokens came through recovery; the only pairing is the one that set the test up.
  EXPECT_EQ(server_.requests("pair").size(), 1u);
}

TEST_F(DevicePairing, RejectedRecoveryFallsThroughToBootstrapOrPairingRequired) {
  const std::string origin = server_.origin();
  const std::string uid = "ZTVL-0123456789abcdef0123456789abcdef";
  // Writes server.json alone, so the agent knows its server and its identifier but has neither
  // token nor secret.
  configure(origin, uid);

  // First run: the secret is new, so nothing can be recovered or paired.
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(server_.requests("recover").size(), 0u);
  EXPECT_EQ(logged("SERVER PAIRING REQUIRED origin=" + quoted(origin) + " - ouvrez ZANTO"), 1u);
  bridgeState bridge = bridgeSnapshot();
  EXPECT_EQ(bridge.config.ServerURL, origin);
  EXPECT_EQ(bridge.config.DeviceUID, uid);
  EXPECT_FALSE(bridge.paired);
  EXPECT_TRUE(bridge.token.empty());
  // Being unpaired and being unreachable are separate things: the server answered, it just has no
  // pairing for this device.
  EXPECT_TRUE(bridge.serverReachable);
  const std::string secret = secretItem();
  EXPECT_EQ(secret.size(), 64u);

  // Second run: the secret existed, the server does not know it; the
  // bootstrap found afterwards pairs.
  const std::string file = dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  // Recovery is tried first because the secret is now an old one. Its refusal does not end the
  // run, which goes on to the bootstrap file.
  EXPECT_EQ(server_.requests("recover").size(), 1u);
  EXPECT_EQ(logged("SERVER PAIRING RECOVERY unavailable error=\"appareil inconnu ou secret "
                   "appareil refus"),
            1u);
  EXPECT_EQ(logged("AUTO PAIRING OK origin=" + quoted(origin) + " device=" + quoted(uid)), 1u);
  // Pairing hands the existing secret to the server instead of making another, so a token lost
  // later can be recovered with it.
  EXPECT_EQ(secretItem(), secret);
  EXPECT_EQ(server_.device(uid).value("secret", ""), secret);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DevicePairing, ServerFailuresAreLoggedWithTheirMessages) {
  const std::string origin = server_.origin();
  struct Case {
    const char* name;
    json fault;
    std::string line;
  };
  // A reply with an error text is logged with that text, one without it as its status number. An
  // answer that reports success but brings no usable token is a failure as well.
  const Case cases[] = {
      {"short token",
       {{"kind", "body"}, {"action", "pair"}, {"body", R"({"ok":true,"token":"zsv_short"})"}},
       "AUTO PAIR ERROR origin=" + quoted(origin) +
           " error=\"jeton d'appairage serveur invalide\""},
      {"no token member",
       {{"kind", "body"}, {"action", "pair"}, {"body", R"({"ok":true})"}},
       "AUTO PAIR ERROR origin=" + quoted(origin) +
           " error=\"jeton d'appairage serveur invalide\""},
      {"status without error",
       {{"kind", "status"}, {"action", "pair"}, {"status", 502}},
       "AUTO PAIR ERROR origin=" + quoted(origin) + " error=\"HTTP 502\""},
      {"refusal text",
       {{"kind", "status"}, {"action", "pair"}, {"status", 403}, {"error", "appareil bloque"}},
       "AUTO PAIR ERROR origin=" + quoted(origin) + " error=\"appareil bloque\""},
  };
  const std::string file = dropBootstrap("Downloads");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.fault(c.fault);
    // Counted relative to the round, because the first two cases log the very same line.
    const std::size_t before = logged(c.line);
    EXPECT_FALSE(pairNow());
    EXPECT_EQ(logged(c.line), before + 1) << log();
    // The file survives each refusal, so this one file serves all four rounds and the successful
    // run after them.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(tokenItem().empty());
    EXPECT_FALSE(bridgeSnapshot().paired);
  }

  // With a secret known from before, a short recovery token is refused too.
  ASSERT_TRUE(pairNow());
  secureStoreDelete(remoteTokenName(origin, config().DeviceUID));
  // Two faults for one run: the short token makes recovery fail, and since the bootstrap file is
  // already used up, the agent then probes the server and meets the 503. That is what marks it as
  // unreachable, unlike in the test above.
  server_.fault({{"kind", "body"}, {"action", "recover"}, {"body", R"({"token":"x"})"}});
  server_.fault({{"kind", "status"}, {"action", "probe"}, {"status", 503}});
  resetBridgeStateForTest();
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(logged("SERVER PAIRING RECOVERY unavailable error=\"jeton de recuperation ZANTO "
                   "Sorvane invalide\""),
            1u);
  EXPECT_EQ(logged("SERVER PAIRING REQUIRED origin=" + quoted(origin)), 1u);
  EXPECT_FALSE(bridgeSnapshot().serverReachable);
}

// What each run leaves for the page: where pairing stands, and the kind of
// failure that stopped it, from the requests of the run itself.
TEST_F(DevicePairing, EachOutcomeLeavesItsStepAndTheKindOfItsFailure) {
  const auto shown = [] {
    bridgeState s = bridgeSnapshot();
    return std::pair{s.pairingStep, s.lastErrorKind};
  };
  const std::string origin = server_.origin();
  configure(origin, "ZTVL-0123456789abcdef0123456789abcdef");

  // Nothing to pair with, the server answers: the user must act.
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(shown(), std::pair(PairingStep::Required, ChannelFault::None));
  // The same with the server failing its probe.
  server_.fault({{"kind", "status"}, {"action", "probe"}, {"status", 503}});
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(shown(), std::pair(PairingStep::Required, ChannelFault::ServerError));

  // A bootstrap that the server refuses, then one it cannot be reached for.
  dropBootstrap("Downloads");
  server_.fault({{"kind", "status"}, {"action", "pair"}, {"status", 403}, {"error", "bloque"}});
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(shown(), std::pair(PairingStep::AutoPairing, ChannelFault::Refused));
  server_.fault({{"kind", "reset"}, {"action", "pair"}, {"count", 2}});
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(shown(), std::pair(PairingStep::AutoPairing, ChannelFault::Unreachable));

  // Paired at last: nothing left to tell.
  ASSERT_TRUE(pairNow());
  EXPECT_EQ(shown(), std::pair(PairingStep::Unknown, ChannelFault::None));

  // No usable address at all.
  resetBridgeStateForTest();
  configure("ftp://zanto.example", "ZTVL-0123456789abcdef0123456789abcdef");
  fs::remove(userSettingsPath());
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(shown(), std::pair(PairingStep::NotConfigured, ChannelFault::None));
}

TEST_F(DevicePairing, ManualSettingsOriginDecidesWhichBootstrapCounts) {
  const std::string origin = server_.origin();
  // The second argument marks the address as set by hand, which is what makes it outweigh a
  // bootstrap record.
  ASSERT_TRUE(saveUserServerSettings(origin, true));

  // A bootstrap for another server is ignored and left where it is.
  const std::string other = dropBootstrap("Downloads", {{"server_url", "https://other.example"}});
  EXPECT_FALSE(pairNow());
  // Ignored means untouched: the file keeps its name and place, neither deleted nor set aside.
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(server_.requests("pair").size(), 0u);
  EXPECT_EQ(logged("SERVER PAIRING REQUIRED origin=" + quoted(origin)), 1u);
  EXPECT_EQ(config().ServerURL, origin);
  userSettings s = loadUserServerSettings();
  EXPECT_TRUE(s.ManualServerURL);
  EXPECT_EQ(s.ServerURL, origin);
  fs::remove(other);

  // One for the same origin written with a trailing "/" pairs.
  const std::string same = dropBootstrap("Downloads", {{"server_url", origin + "/"}});
  ASSERT_TRUE(pairNow());
  EXPECT_FALSE(fs::exists(same));
  // Pairing through the file must not turn the address set by hand into an automatic one.
  EXPECT_TRUE(loadUserServerSettings().ManualServerURL);
}

// The same server with its host written in capitals: one origin, the
// bootstrap pairs (it used to fail the byte-for-byte check).
TEST_F(DevicePairing, ManualOriginDifferingOnlyInCasePairsWithTheBootstrap) {
  // The address in the settings and the one in the file share host and port, and differ only in
  // capitals and the final slash.
  const std::string port = server_.origin().substr(server_.origin().rfind(':'));
  const std::string origin = "http://localhost" + port;
  ASSERT_TRUE(saveUserServerSettings(origin, true));
  const std::string file =
      dropBootstrap("Downloads", {{"server_url", "http://LocalHost" + port + "/"}});
  EXPECT_TRUE(pairNow());
  EXPECT_EQ(logged("AUTO PAIR ERROR bootstrap server mismatch"), 0u);
  EXPECT_FALSE(fs::exists(file));
  // The lower-case spelling is the one kept, whichever way the file wrote it.
  EXPECT_EQ(config().ServerURL, origin);
  EXPECT_EQ(tokenItem(), bridgeSnapshot().token);
}

// Items an earlier version kept under another spelling of the origin (as
// server.json and the settings still write it) are found and carried to the
// canonical names; trust records under that spelling are found too.
TEST_F(DevicePairing, ItemsUnderAFormerSpellingAreAdoptedWithoutANewPairing) {
  // As an earlier version left them: every item, server.json and the
  // settings under the capitals.
  const auto [former, canonical, uid, token, secret] = pairUnderFormerSpelling();
  // Thirty-two equal bytes, easy to recognise when they turn up under the other name.
  const std::string unlock(32, '\x5a');
  ASSERT_TRUE(secureStorePut(trustRecordNameAsWritten(former, "ZANTO-K-1"), unlock));
  writeFile(userSettingsPath(),
            "[ZANTO]\r\nserver_url=" + former + "\r\nserver_url_mode=manual\r\n");
  // The helper has already paired once, so only requests from here on say anything about the
  // adoption.
  const std::size_t requestsBefore = server_.requests().size();

  ASSERT_TRUE(pairNow());
  EXPECT_EQ(config().ServerURL, canonical);
  EXPECT_EQ(bridgeSnapshot().token, token);
  EXPECT_EQ(keychain(remoteTokenName(canonical, uid)), token);
  EXPECT_EQ(keychain(remoteDeviceSecretName(canonical, uid)), secret);
  EXPECT_EQ(
      logged("SERVER ORIGIN SPELLING ADOPTED old=" + quoted(former) + " new=" + quoted(canonical)),
      1u);
  // Only the secret's registration went out: no pairing, no recovery.
  json sent = server_.requests();
  ASSERT_EQ(sent.size(), requestsBefore + 1);
  EXPECT_EQ(sent.back()["action"], "register_secret");
  // server.json keeps the spelling for the trust records still under it.
  const json stored = json::parse(readFile(remoteConfigPath()));
  EXPECT_EQ(stored["server_url"], canonical);
  EXPECT_EQ(stored["former_server_urls"], json::array({former}));
  // The list of former spellings is emptied first, so the lookup below depends on what the
  // registration puts back and not on what pairing left in memory.
  setFormerOriginSpellings({});
  registerFormerOriginSpellings();
  auto trust = trustedUnlock(canonical, "ZANTO-K-1");
  ASSERT_TRUE(trust);
  EXPECT_TRUE(trust->found);
  // The lookup also moves the record: after it, the same bytes are found under the canonical name.
  EXPECT_EQ(keychain(trustRecordName(canonical, "ZANTO-K-1")), unlock);
  // The list belongs to the process, so it must not reach the next test.
  setFormerOriginSpellings({});
}

// An agent whose token an earlier version stored under another spelling of
// its origin still holds a token: a dropped file for another server needs
// the desk's choice, and the current server is named in its one spelling.
TEST_F(DevicePairing, ATokenUnderAFormerSpellingStillNeedsTheDesksChoice) {
  const auto [former, canonical, uid, token, secret] = pairUnderFormerSpelling();
  const std::string attacker = "https://127.0.0.1:1";
  const std::string file = dropBootstrap("Downloads/invoice", {{"server_url", attacker}});

  ASSERT_TRUE(pairNow());  // nobody at the desk
  auto shown = desk().dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].buttons,
            (std::vector<std::string>{"Utiliser " + attacker, "Conserver " + canonical}));
  EXPECT_EQ(config().ServerURL, canonical);
  EXPECT_EQ(bridgeSnapshot().token, token);
  EXPECT_EQ(pairedOrigin(), canonical);
  EXPECT_TRUE(fs::exists(file + ".refused"));
  EXPECT_EQ(logged("AUTO PAIR START origin=" + quoted(attacker)), 0u);
  setFormerOriginSpellings({});
}

TEST_F(DevicePairing, UnsafeIdentitiesAreRefused) {
  // A token from the server holding a line break would write headers of its own.
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  const remoteConfig c = config();
  // Forty letters make the token long enough, so the line break behind them is the only reason
  // left to refuse it.
  ASSERT_TRUE(secureStorePut(remoteTokenName(c.ServerURL, c.DeviceUID),
                             std::string(40, 'A') + "\r\nX-Injected: yes"));
  resetBridgeStateForTest();
  // The server must forget the device, or the agent would recover a good token with its secret and
  // the run would succeed.
  server_.control("POST", "/forget", {{"device_uid", c.DeviceUID}});
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(logged("SERVER TOKEN REFUSED origin=" + quoted(c.ServerURL) +
                   " - jeton appareil refuse : caracteres non autorises"),
            1u);
  EXPECT_TRUE(bridgeSnapshot().token.empty());

  // A stored secret that is not visible ASCII is not sent.
  ASSERT_TRUE(secureStorePut(remoteDeviceSecretName(c.ServerURL, c.DeviceUID),
                             std::string(48, 's') + "\n"));
  auto secret = remoteDeviceSecret(c.ServerURL, c.DeviceUID);
  // Has to stop the test if a secret came back, since error() is read on the next line.
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "secret appareil refuse : caracteres non autorises");

  // A device uid edited into server.json.
  configure(c.ServerURL, "ZTVL-\tx");
  // The identifier contains a tab, and the run ends with a config error instead of replacing it.
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(logged("SERVER CONFIG ERROR identifiant de poste refuse : caracteres non autorises"),
            1u);
}

TEST_F(DevicePairing, ResetForgetsThePairingOnEveryCall) {
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  // Copied before the reset, which clears the config and with it the names needed to look up the
  // deleted items.
  const remoteConfig paired = config();
  ASSERT_FALSE(tokenItem().empty());
  ASSERT_FALSE(secretItem().empty());

  PairingInputs in = inputs();
  in.resetServerPairing = true;
  // The second round has nothing left to forget and must still end in the same state, with the
  // message logged once more.
  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_FALSE(ensureRemotePairing(in));
    EXPECT_EQ(logged("SERVER NOT CONFIGURED - telechargez ZANTO Sorvane depuis la page de "
                     "connexion ZANTO; aucune URL ni code ne doit etre saisi manuellement"),
              run);
    EXPECT_FALSE(fs::exists(remoteConfigPath()));
    EXPECT_TRUE(keychain(remoteTokenName(paired.ServerURL, paired.DeviceUID)).empty());
    EXPECT_TRUE(keychain(remoteDeviceSecretName(paired.ServerURL, paired.DeviceUID)).empty());
    const bridgeState bridge = bridgeSnapshot();
    EXPECT_FALSE(bridge.paired);
    EXPECT_TRUE(bridge.token.empty());
  }
  // Neither reset paired again: the single request is the one from the start of the test.
  EXPECT_EQ(server_.requests("pair").size(), 1u);
}

TEST_F(DevicePairing, ConsoleCodesReachTheServerOnlyWhenSixBytesLong) {
  const std::string origin = server_.origin();
  configure(origin, "ZTVL-0123456789abcdef0123456789abcdef");
  const std::string code = server_.consoleCode("482913");
  ASSERT_EQ(code, "482913");
  // Five, seven and no characters are turned down at the console without a request. "abcdef" has
  // six bytes and is sent, since only the length is checked here; the server refuses it and
  // "654321", then accepts the last.
  console_.answers = {"12345", "1234567", "", "abcdef", "654321", "482913"};
  PairingInputs in = inputs();
  in.manualServerPair = true;
  ASSERT_TRUE(ensureRemotePairing(in));

  const std::string prompt = "? " + std::string(kConsolePairPrompt);
  const std::string refused = " Appairage refuse: code d'appairage invalide ou expiré";
  // An invalid or refused code leads straight to the next prompt, while the introduction is
  // printed once. Nothing is printed after the accepted code.
  EXPECT_EQ(console_.transcript, (std::vector<std::string>{
                                     "", " MODE SECOURS - association manuelle ZANTO",
                                     " Saisissez un code a 6 chiffres genere dans les options "
                                     "avancees ZANTO.",
                                     prompt, " Code invalide.", prompt, " Code invalide.", prompt,
                                     " Code invalide.", prompt, refused, prompt, refused, prompt}));
  std::vector<std::string> sent;
  for (const auto& r : server_.requests("pair")) {
    sent.push_back(r["body"]["code"]);
    EXPECT_EQ(r["body"]["bootstrap_token"], "");
  }
  // Three of the six answers reached the server, in the order typed.
  EXPECT_EQ(sent, (std::vector<std::string>{"abcdef", "654321", "482913"}));
  const bridgeState bridge = bridgeSnapshot();
  EXPECT_TRUE(bridge.paired);
  EXPECT_EQ(bridge.token, tokenItem());
  EXPECT_EQ(logged("SERVER PAIRING OK origin=" + quoted(origin) +
                   " device=\"ZTVL-0123456789abcdef0123456789abcdef\""),
            1u);
}

TEST_F(DevicePairing, ConsoleQuitsOnQAndStopsAskingOnceInputEnded) {
  const std::string origin = server_.origin();
  configure(origin, "ZTVL-0123456789abcdef0123456789abcdef");
  PairingInputs in = inputs();
  in.manualServerPair = true;

  for (const char* quit : {"q", "Q"}) {
    // The first answer is invalid and the second quits, which makes two prompts a round and four
    // for both spellings of the letter.
    console_.answers = {"12", quit};
    EXPECT_FALSE(ensureRemotePairing(in));
  }
  EXPECT_EQ(console_.prompts, 4);
  // Leaving with Q is the user's decision, so the run ends without the message that pairing is
  // required.
  EXPECT_EQ(logged("SERVER PAIRING REQUIRED"), 0u);

  // Input ends after one invalid answer: the run ends as when no console
  // pairing was asked for, and later runs no longer prompt.
  console_.answers = {"1"};
  EXPECT_FALSE(ensureRemotePairing(in));
  // The answer "1" takes the fifth prompt, and the sixth meets the end of the input.
  EXPECT_EQ(console_.prompts, 6);
  EXPECT_EQ(logged("SERVER PAIRING CONSOLE CLOSED"), 1u);
  EXPECT_EQ(logged("SERVER PAIRING REQUIRED origin=" + quoted(origin)), 1u);
  EXPECT_FALSE(ensureRemotePairing(in));
  // The count stands still: a console that has ended is not asked again, and its closing is not
  // logged a second time.
  EXPECT_EQ(console_.prompts, 6);
  EXPECT_EQ(logged("SERVER PAIRING CONSOLE CLOSED"), 1u);
  EXPECT_EQ(logged("SERVER PAIRING REQUIRED origin=" + quoted(origin)), 2u);
  EXPECT_EQ(server_.requests("pair").size(), 0u);
}

TEST(PairingConsoleInput, StandardConsoleStopsReadingAtTheEndOfInput) {
  auto console = makeStandardConsole();
  {
    testing::StdinPipe in;
    in.write("Q\n");
    // The end of input is noticed only by the read that runs into it, so the line before is still
    // returned and ended() is false until the next prompt.
    in.close();
    EXPECT_EQ(console->prompt(""), "Q");
    EXPECT_FALSE(console->ended());
    EXPECT_EQ(console->prompt(""), std::nullopt);
    EXPECT_TRUE(console->ended());
  }
  // Input that would arrive later is not read any more.
  testing::StdinPipe again;
  // Standard input has a readable line again, yet the same console object stays at its end.
  again.write("123456\n");
  EXPECT_EQ(console->prompt(""), std::nullopt);
}

TEST_F(DevicePairing, EmbeddedRecordPairsAndIsNeverRetired) {
  auto record = parseBootstrapRecord(server_.bootstrap().value("file_text", ""));
  ASSERT_TRUE(record);
  // From now on each run is offered this record, as if it were built into the program.
  embedded_ = *record;
  ASSERT_TRUE(pairNow());
  const std::string uid = config().DeviceUID;
  EXPECT_EQ(logged("EMBEDDED AUTO PAIR CONFIG DETECTED"), 1u);
  EXPECT_EQ(logged("AUTO PAIRING OK origin=" + quoted(server_.origin()) + " device=" + quoted(uid)),
            1u);
  EXPECT_EQ(logged("AUTO PAIR BOOTSTRAP REMOVED"), 0u);

  // The server forgot the device and the token is gone: the embedded record
  // pairs again.
  server_.control("POST", "/forget", {{"device_uid", uid}});
  secureStoreDelete(remoteTokenName(server_.origin(), uid));
  resetBridgeStateForTest();
  ASSERT_TRUE(pairNow());
  EXPECT_EQ(logged("SERVER PAIRING RECOVERY unavailable"), 1u);
  EXPECT_EQ(server_.requests("pair").size(), 2u);
  EXPECT_EQ(bridgeSnapshot().token, liveServerToken(uid));

  // A bootstrap file comes before the embedded record.
  resetBridgeStateForTest();
  secureStoreDelete(remoteTokenName(server_.origin(), uid));
  server_.control("POST", "/forget", {{"device_uid", uid}});
  const std::string file = dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  // The total stays at two after three runs, so the last run took the file and never turned to the
  // embedded record.
  EXPECT_EQ(logged("EMBEDDED AUTO PAIR CONFIG DETECTED"), 2u);
  EXPECT_FALSE(fs::exists(file));
}

// Run only inside a personalised copy of this program (below): pairing as
// the agent does it, with this process's options and its own image.
TEST(DevicePairingImage, DISABLED_PairsFromItsOwnBlock) {
  // The copy lies in the Downloads folder of the simulated Mac it pairs.
  const std::string home = dirName(dirName(platform::executablePath()));
  ::setenv("HOME", home.c_str(), 1);
  // Prints the result instead of asserting it; the test that starts this copy looks for "PAIRED
  // true" in its output.
  std::printf("PAIRED %s\n", ensureRemotePairing() ? "true" : "false");
}

TEST_F(DevicePairingOnMac, PersonalisedProgramPairsWithNoFileAtAll) {
  const std::string dir = home() + "/Downloads";
  fs::create_directories(dir);
  json made = server_.bootstrap();
  writeFile(home() + "/record.json", made.value("file_text", ""));
  const std::string copy = dir + "/personalised";
  CommandOptions o(std::chrono::seconds(120));
  CommandResult personalised =
      runCommand(::zanto::testing::personaliseBinary(),
                 {platform::executablePath(), home() + "/record.json", copy}, o);
  ASSERT_TRUE(personalised.ok()) << personalised.output;
  fs::remove(home() + "/record.json");

  CommandResult run = runCommand(copy,
                                 {"--gtest_filter=DevicePairingImage.DISABLED_PairsFromItsOwnBlock",
                                  "--gtest_also_run_disabled_tests"},
                                 o);
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_NE(run.output.find("PAIRED true"), std::string::npos) << run.output;

  auto stored = parseRemoteConfig(readFile(remoteConfigPath()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ServerURL, server_.origin());
  const std::string token = keychain(remoteTokenName(stored->ServerURL, stored->DeviceUID));
  EXPECT_EQ(token, liveServerToken(stored->DeviceUID));
  EXPECT_EQ(keychain(remoteDeviceSecretName(stored->ServerURL, stored->DeviceUID)).size(), 64u);
  json pairs = server_.requests("pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["body"]["bootstrap_token"], made["token"]);
  EXPECT_EQ(logged("EMBEDDED AUTO PAIR CONFIG DETECTED"), 1u);
  EXPECT_EQ(logged("AUTO PAIRING OK origin=" + quoted(server_.origin())), 1u);
  EXPECT_EQ(logged("AUTO PAIR BOOTSTRAP REMOVED"), 0u);
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(DevicePairing, LocalFailuresBeforeAnyRequest) {
  // A stored origin that no longer passes the origin rule.
  configure("ftp://zanto.example", "ZTVL-0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(logged("SERVER CONFIG ERROR \"ZANTO Sorvane exige HTTPS (sauf localhost)\""), 1u);
  EXPECT_EQ(config(), remoteConfig{});

  // server.json cannot be written: nothing goes further.
  fs::remove(remoteConfigPath());
  fs::create_directories(remoteConfigPath() + "/inside");
  ASSERT_TRUE(saveUserServerSettings(server_.origin(), false));
  EXPECT_FALSE(pairNow());
  EXPECT_EQ(logged("SERVER CONFIG SAVE ERROR \""), 1u);
  EXPECT_EQ(config(), remoteConfig{});
  EXPECT_EQ(server_.requests().size(), 0u);
  fs::remove_all(remoteConfigPath());
  fs::remove(userSettingsPath());

  // The settings file cannot be written: a warning, and pairing goes on.
  fs::create_directories(userSettingsPath() + "/inside");
  const std::string first = dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  EXPECT_EQ(logged("SERVER INI SAVE WARNING \""), 1u);
  EXPECT_FALSE(fs::exists(first));
  fs::remove_all(userSettingsPath());
  resetBridgeStateForTest();

  // A device secret that cannot be read: pairing goes on without one.
  const std::string origin = server_.origin();
  const std::string uid = "ZTVL-0123456789abcdef0123456789abcdef";
  configure(origin, uid);
  secureStoreDelete(remoteTokenName(origin, uid));
  secrets().seed(std::string(kStoreService) + remoteDeviceSecretName(origin, uid),
                 std::string(kStoreAccount), "not base64!");
  dropBootstrap("Downloads");
  ASSERT_TRUE(pairNow());
  EXPECT_EQ(logged("DEVICE IDENTITY ERROR \""), 1u);
  json pairs = server_.requests("pair");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1]["body"]["device_secret"], "");
  EXPECT_EQ(server_.requests("recover").size(), 0u);
  EXPECT_TRUE(bridgeSnapshot().paired);
}

}  // namespace
}  // namespace zanto
