#include "bridge/remote_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "app/options.h"
#include "browser_api/pairing.h"
#include "core/state_dir.h"
#include "inventory/secure_store.h"
#include "settings/server_url.h"
#include "settings/user_settings.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

// Has the same form as a generated id, ZTVL- and 32 hex digits, but is fixed so that item names
// derived from it can be compared with literals.
constexpr std::string_view kUID = "ZTVL-0123456789abcdef0123456789abcdef";

class RemoteConfigTest : public testing::MemoryEnv {
 protected:
  void SetUp() override {
    MemoryEnv::SetUp();
    resetBridgeStateForTest();
    resetPairingForTest("000000");
    setOptions({});
  }
  void TearDown() override {
    setOptions({});
    resetPairingForTest("000000");
    resetBridgeStateForTest();
    MemoryEnv::TearDown();
  }
  void writeState(const std::string& name, const std::string& text) {
    ASSERT_TRUE(ensureStateRoot());
    std::ofstream(statePath(name), std::ios::binary) << text;
  }
  void withServerOption(const std::string& server) {
    Options o;
    o.server = server;
    setOptions(o);
  }
};

// Loading does not save: the generated id is not written anywhere, so two loads differ and
// server.json is still absent at the end.
TEST_F(RemoteConfigTest, NothingConfiguredGivesTheBuildDefaultAndAFreshUIDEachTime) {
  remoteConfig a = loadRemoteConfig();
  remoteConfig b = loadRemoteConfig();
  EXPECT_EQ(a.ServerURL, defaultServerURL());
  EXPECT_TRUE(normalizeServerURL(defaultServerURL()).has_value());
  const std::regex uid("ZTVL-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a.DeviceUID, uid)) << a.DeviceUID;
  EXPECT_TRUE(std::regex_match(b.DeviceUID, uid)) << b.DeviceUID;
  EXPECT_NE(a.DeviceUID, b.DeviceUID);
  EXPECT_FALSE(readWholeFile(remoteConfigPath()));
}

// Sources are added from weakest to strongest while the earlier ones stay in place, so each step
// shows a real override and not just the last source left.
TEST_F(RemoteConfigTest, OriginPrecedence) {
  writeState("server.json",
             R"({"server_url":"https://stored.example/","device_uid":"ZTVL-stored"})");
  remoteConfig c = loadRemoteConfig();
  EXPECT_EQ(c.ServerURL, "https://stored.example/");  // taken as stored
  EXPECT_EQ(c.DeviceUID, "ZTVL-stored");

  // Both modes give the same address, so the mode does not decide whether the settings file
  // counts.
  for (const char* mode : {"auto", "manual"}) {
    writeState("zanto_sorvane.ini",
               std::string("server_url=https://settings.example\nserver_url_mode=") + mode + "\n");
    EXPECT_EQ(loadRemoteConfig().ServerURL, "https://settings.example") << mode;
  }
  withServerOption("http://zanto.example");  // invalid: ignored
  EXPECT_EQ(loadRemoteConfig().ServerURL, "https://settings.example");
  // The option is normalized, losing its path and capitals, whereas the address from server.json
  // above kept its trailing slash.
  withServerOption("https://Option.example/login");
  EXPECT_EQ(loadRemoteConfig().ServerURL, "https://option.example");
  // The address and the id are resolved separately: the option replaces the first, and the second
  // still comes from server.json.
  EXPECT_EQ(loadRemoteConfig().DeviceUID, "ZTVL-stored");
}

TEST_F(RemoteConfigTest, BrowserPairingOriginOnlyWhenNothingElseNamesOne) {
  setPairedOrigin("https://paired.example");
  EXPECT_EQ(loadRemoteConfig().ServerURL, "https://paired.example");
  setPairedOrigin("http://paired.example");  // fails the origin rule
  EXPECT_EQ(loadRemoteConfig().ServerURL, defaultServerURL());
  // Valid again, so that server.json is shown to beat a usable pairing and not merely a rejected
  // one.
  setPairedOrigin("https://paired.example");
  writeState("server.json", R"({"server_url":"https://stored.example"})");
  EXPECT_EQ(loadRemoteConfig().ServerURL, "https://stored.example");
}

// The file is taken as a whole or not at all. In the third text the id is a proper string, yet it
// is dropped because server_url is a number.
TEST_F(RemoteConfigTest, CorruptServerJsonYieldsNothingStored) {
  for (const char* text : {"{", "[1]", R"({"server_url":5,"device_uid":"ZTVL-x"})", ""}) {
    writeState("server.json", text);
    remoteConfig c = loadRemoteConfig();
    EXPECT_EQ(c.ServerURL, defaultServerURL()) << text;
    EXPECT_NE(c.DeviceUID, "ZTVL-x") << text;
  }
}

TEST_F(RemoteConfigTest, SaveWritesIndentedOwnerOnlyWithoutFinalLineFeed) {
  ASSERT_TRUE(saveRemoteConfig("https://zanto.example", kUID));
  auto text = readWholeFile(remoteConfigPath());
  ASSERT_TRUE(text);
  // Compared byte for byte, which fixes the member order and the two-space indent and shows that
  // no list of former addresses is written when there is none.
  EXPECT_EQ(*text, "{\n  \"server_url\": \"https://zanto.example\",\n  \"device_uid\": \"" +
                       std::string(kUID) + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(remoteConfigPath().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadRemoteConfig(), (remoteConfig{"https://zanto.example", std::string(kUID)}));
}

// The names are pinned as literals because items already in a keychain could no longer be found if
// their derivation changed.
TEST_F(RemoteConfigTest, KeychainItemNames) {
  EXPECT_EQ(remoteTokenName("https://zanto.example", kUID),
            "server-token-101d07c15b0c749654a44a25d1f708cf31c19821d58dfbb6d30e252a53ab6e45");
  EXPECT_EQ(remoteDeviceSecretName("https://zanto.example", kUID),
            "device-secret-6c601503441417583df9e1f15e9eabbdc909d36102863e415672a01423ac606b");
  // One item for every spelling of the origin; the exact spelling's own
  // names are where earlier versions kept them.
  for (const char* spelling : {"https://Zanto.example", "https://zanto.example:443/"}) {
    EXPECT_EQ(remoteTokenName(spelling, kUID), remoteTokenName("https://zanto.example", kUID));
    EXPECT_EQ(remoteDeviceSecretName(spelling, kUID),
              remoteDeviceSecretName("https://zanto.example", kUID));
  }
  // This variant uses the spelling unchanged, so it agrees with the normal name for a canonical
  // origin and differs once a capital is left in.
  EXPECT_EQ(deviceItemNamesAsWritten("https://zanto.example", kUID).token,
            remoteTokenName("https://zanto.example", kUID));
  EXPECT_NE(deviceItemNamesAsWritten("https://Zanto.example", kUID).token,
            remoteTokenName("https://zanto.example", kUID));
}

// Spellings of the origin that earlier versions wrote (and named items
// after) are collected from server.json, the settings and -server, and kept
// in server.json once it is written canonically.
TEST_F(RemoteConfigTest, FormerSpellingsAreCollectedAndKept) {
  writeState("server.json", R"({"server_url":"https://Zanto.example","device_uid":"ZTVL-x"})");
  writeState("zanto_sorvane.ini", "server_url=https://zanto.example:443/login\n");
  withServerOption("https://ZANTO.EXAMPLE");
  // The order is server.json, settings, option. The path is cut off, but capitals and the explicit
  // port stay, since they are what the old item names depend on.
  EXPECT_EQ(formerOriginSpellings(),
            (std::vector<std::string>{"https://Zanto.example", "https://zanto.example:443",
                                      "https://ZANTO.EXAMPLE"}));
  ASSERT_TRUE(saveRemoteConfig("https://zanto.example", kUID, formerOriginSpellings()));
  // Takes the odd spellings out of the option and the settings, so from here on they can come only
  // from the list saved in server.json.
  withServerOption("");
  writeState("zanto_sorvane.ini", "server_url=https://zanto.example\n");
  // A later save without them (an address change) keeps them.
  ASSERT_TRUE(saveRemoteConfig("https://other.example", kUID));
  EXPECT_EQ(*readWholeFile(remoteConfigPath()),
            "{\n  \"server_url\": \"https://other.example\",\n  \"device_uid\": \"" +
                std::string(kUID) +
                "\",\n  \"former_server_urls\": [\n    \"https://Zanto.example\",\n    "
                "\"https://zanto.example:443\",\n    \"https://ZANTO.EXAMPLE\"\n  ]\n}");
  // The settings file still outranks the address just saved, so other.example is not the one
  // loaded.
  EXPECT_EQ(loadRemoteConfig(), (remoteConfig{"https://zanto.example", std::string(kUID)}));
  EXPECT_EQ(formerOriginSpellings().size(), 3u);
}

// The path of a domain migration: the token under the new names, and the
// old secret beside it when there is one.
TEST_F(RemoteConfigTest, CarryingAPairingCopiesTheTokenAndAnyOldSecret) {
  const DeviceItemNames from = deviceItemNames("https://old.example", kUID);
  const DeviceItemNames to = deviceItemNames("https://new.example", kUID);
  // No token is stored under the old name, so the one found under the new name comes from the
  // argument. A missing old secret is no failure: the copy succeeds and the new secret item is
  // simply not there.
  ASSERT_TRUE(carryDevicePairing(from, to, std::string(40, 't')));
  EXPECT_EQ(secureStoreGet(to.token)->bytes, std::string(40, 't'));
  EXPECT_FALSE(secureStoreGet(to.secret)->found);
  ASSERT_TRUE(secureStorePut(from.secret, std::string(64, 'a')));
  // Carrying again overwrites the token from the first round, t with u, and now brings the secret
  // along.
  ASSERT_TRUE(carryDevicePairing(from, to, std::string(40, 'u')));
  EXPECT_EQ(secureStoreGet(to.token)->bytes, std::string(40, 'u'));
  EXPECT_EQ(secureStoreGet(to.secret)->bytes, std::string(64, 'a'));
  EXPECT_EQ(secureStoreGet(from.secret)->bytes, std::string(64, 'a')) << "the old items stay";
}

// A canonical item that could not be read is no missing one: a former
// spelling's token or secret is never carried over it.
TEST_F(RemoteConfigTest, NothingIsCarriedOverAnItemTheStoreCouldNotRead) {
  const std::string former = "https://ZANTO.example";
  const std::string canonical = "https://zanto.example";
  const DeviceItemNames old = deviceItemNamesAsWritten(former, kUID);
  const DeviceItemNames now = deviceItemNames(canonical, kUID);
  struct Case {
    const char* name;
    bool canonicalToken;     // the canonical names hold a token (else only a secret)
    std::string unreadable;  // the canonical item whose read fails
  } const cases[] = {
      {"token unreadable", true, now.token},
      {"secret unreadable", false, now.secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemorySecretStore& store = secrets();
    store.clear();
    if (c.canonicalToken) {
      ASSERT_TRUE(secureStorePut(now.token, std::string(40, 'A')));
    }
    ASSERT_TRUE(secureStorePut(now.secret, std::string(64, 'C')));
    ASSERT_TRUE(secureStorePut(old.token, std::string(40, 'B')));
    ASSERT_TRUE(secureStorePut(old.secret, std::string(64, 'S')));
    if (!c.canonicalToken) secureStoreDelete(old.token);
    const auto before = store.items();
    store.failReadsOf(std::string(kStoreService) + c.unreadable);
    EXPECT_EQ(adoptFormerSpellings(canonical, kUID, {former}), "");
    EXPECT_EQ(store.items(), before);
  }
}

// The existed flag tells a secret that was found from one just made. The origin is part of the
// item name, so another server gets a secret of its own.
TEST_F(RemoteConfigTest, DeviceSecretIsMadeOnceThenKept) {
  auto first = remoteDeviceSecret("https://zanto.example", kUID);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->existed);
  EXPECT_TRUE(std::regex_match(first->secret, std::regex("[0-9a-f]{64}")));
  auto second = remoteDeviceSecret("https://zanto.example", kUID);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->existed);
  EXPECT_EQ(second->secret, first->secret);
  auto other = remoteDeviceSecret("https://other.example", kUID);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->existed);
  EXPECT_NE(other->secret, first->secret);
}

TEST_F(RemoteConfigTest, ShortStoredSecretIsReplaced) {
  const std::string name = remoteDeviceSecretName("https://zanto.example", kUID);
  // A value of 39 characters counts as unusable, so a new secret is made and must be written back
  // under the same name; otherwise the next call would make yet another.
  ASSERT_TRUE(secureStorePut(name, std::string(39, 'a')));
  auto s = remoteDeviceSecret("https://zanto.example", kUID);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->existed);
  auto stored = secureStoreGet(name);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, s->secret);
}

TEST_F(RemoteConfigTest, DeviceSecretStoreFailureIsReturned) {
  secrets().setUnavailable("User interaction is not allowed.");
  auto s = remoteDeviceSecret("https://zanto.example", kUID);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("User interaction is not allowed."), std::string::npos)
      << s.error().message;
}

TEST_F(RemoteConfigTest, ClearPairingForgetsTheTokenAndKeepsTheRest) {
  const std::string tokenName = remoteTokenName("https://zanto.example", kUID);
  ASSERT_TRUE(secureStorePut(tokenName, std::string(40, 't')));
  // Each field starts away from its default, so both a missed reset and an unwanted one become
  // visible below.
  updateBridge([](bridgeState& s) {
    s.config = {"https://zanto.example", std::string(kUID)};
    s.token = std::string(40, 't');
    s.connected = s.paired = true;
    s.failures = 3;
    s.lastError = "boom";
    s.lastSuccessAt = std::chrono::system_clock::now();
    s.publicIP = "203.0.113.9";
  });
  clearRemotePairing("https://zanto.example", kUID);
  auto stored = secureStoreGet(tokenName);
  ASSERT_TRUE(stored);
  // The lookup itself succeeds and reports that nothing was found, which differs from a keychain
  // error.
  EXPECT_FALSE(stored->found);
  bridgeState s = bridgeSnapshot();
  EXPECT_EQ(s.token, "");
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.paired);
  // What belongs to the pairing returns to its defaults, while the last error, the configuration
  // and the public address survive.
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.lastSuccessAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(s.lastError, "boom");
  EXPECT_EQ(s.config.ServerURL, "https://zanto.example");
  EXPECT_EQ(s.publicIP, "203.0.113.9");
}

}  // namespace
}  // namespace zanto
