#include "bridge/server_address.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/remote_config.h"
#include "browser_api/pairing.h"
#include "core/bridge_state.h"
#include "core/state_dir.h"
#include "inventory/secure_store.h"
#include "settings/user_settings.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOld = "https://zanto.example";
constexpr const char* kNew = "https://zanto-new.example";
constexpr const char* kUID = "ZTVL-0123456789abcdef0123456789abcdef";
const std::string kToken = "zsv_" + std::string(43, 't');
const std::string kDeviceSecret(64, 's');

class ServerAddress : public testing::WorkflowEnv {
 protected:
  void SetUp() override {
    // The bridge state belongs to the process, not to the fixture, so it is reset on the way in
    // and again on the way out; otherwise one test's pairing would carry over into the next.
    WorkflowEnv::SetUp();
    resetBridgeStateForTest();
  }
  void TearDown() override {
    resetBridgeStateForTest();
    WorkflowEnv::TearDown();
  }

  // A device paired with the old origin and polling it.
  void pairedWithOld(const std::string& published = "") {
    // Only memory is filled: no config file, settings or secure store item is written, so whatever
    // a test later finds there came from its own puts or from the call it tests. The failure
    // count, error and success time get non-default values so that a reset can be told from a
    // value left alone.
    updateBridge([&](bridgeState& s) {
      s.config = remoteConfig{kOld, kUID};
      s.token = kToken;
      s.paired = true;
      s.connected = true;
      s.failures = 2;
      s.lastError = "HTTP 502";
      s.lastSuccessAt = std::chrono::system_clock::now();
      s.canonicalServerURL = published;
    });
  }

  // An absent item and a failed lookup both read as an empty string; the values the tests store
  // are not empty.
  std::string item(const std::string& name) {
    auto got = secureStoreGet(name);
    return got && got->found ? got->bytes : std::string();
  }

  static bool exists(const std::string& path) { return std::filesystem::exists(path); }
};

// The current origin typed again, its host in capitals and with the default
// port: the same origin, in its one spelling, so the Keychain items and the
// trust records are those of the pairing (they were named after the exact
// text, and the pairing was lost at the next start).
TEST_F(ServerAddress, TheSameOriginTypedAgainKeepsThePairing) {
  pairedWithOld();
  ASSERT_TRUE(secureStorePut(remoteTokenName(kOld, kUID), kToken));
  ASSERT_TRUE(secureStorePut(trustRecordName(kOld, "ZANTO-K-1"), std::string(32, 'u')));
  newLines();
  // Trimming the blanks, lowering the host and dropping port 443 and the slash gives exactly kOld,
  // so the names built from it match the items stored above.
  auto applied = applyUserServerURL("  https://ZANTO.example:443/  ");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, "https://zanto.example");

  const bridgeState s = bridgeSnapshot();
  // The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(s.config, (remoteConfig{kOld, kUID}));
  EXPECT_EQ(s.token, kToken);
  EXPECT_TRUE(s.paired);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.failures, 2);
  const userSettings settings = loadUserServerSettings();
  EXPECT_EQ(settings.ServerURL, kOld);
  EXPECT_TRUE(settings.ManualServerURL);
  EXPECT_EQ(pairedOrigin(), kOld);
  EXPECT_EQ(item(remoteTokenName(s.config.ServerURL, kUID)), kToken);
  auto trust = trustedUnlock(pairedOrigin(), "ZANTO-K-1");
  ASSERT_TRUE(trust);
  EXPECT_TRUE(trust->found);
  EXPECT_EQ(newLines(),
            std::vector<std::string>{R"(SERVER URL CONFIG UPDATED old="https://zanto.example" )"
                                     R"(new="https://zanto.example")"});
}

TEST_F(ServerAddress, AnotherOriginForgetsTheTokenButNotTheIdentity) {
  pairedWithOld("https://published-by-old.example");
  ASSERT_TRUE(secureStorePut(remoteTokenName(kOld, kUID), kToken));
  newLines();

  // Path, query and fragment are cut off, which leaves kNew.
  auto applied = applyUserServerURL(std::string(kNew) + "/login.php?next=1#top");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, kNew);

  const bridgeState s = bridgeSnapshot();
  EXPECT_EQ(s.config, (remoteConfig{kNew, kUID}));
  EXPECT_EQ(s.token, "");
  EXPECT_FALSE(s.paired);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.lastSuccessAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(s.lastError, "Adresse ZANTO modifiée : réassociation du poste requise");
  // What the old server published cannot carry the next server's token.
  EXPECT_EQ(s.canonicalServerURL, "");

  EXPECT_EQ(parseRemoteConfig(*readWholeFile(remoteConfigPath())), (remoteConfig{kNew, kUID}));
  EXPECT_EQ(loadUserServerSettings().ServerURL, kNew);
  EXPECT_TRUE(loadUserServerSettings().ManualServerURL);
  EXPECT_EQ(pairedOrigin(), kNew);
  EXPECT_EQ(item(remoteTokenName(kOld, kUID)), kToken);  // left in place
  // The token belongs to the old server, so it is neither copied to the new name nor kept in
  // memory.
  EXPECT_EQ(item(remoteTokenName(kNew, kUID)), "");
  EXPECT_EQ(newLines(),
            std::vector<std::string>{R"(SERVER URL CONFIG UPDATED old="https://zanto.example" )"
                                     R"(new="https://zanto-new.example")"});
}

TEST_F(ServerAddress, AFirstAddressMakesTheDeviceIdentity) {
  // Plain http is accepted for localhost, and the port stays because 8080 is not the default.
  auto applied = applyUserServerURL("http://localhost:8080/");
  ASSERT_TRUE(applied) << applied.error().message;
  const bridgeState s = bridgeSnapshot();
  EXPECT_EQ(s.config.ServerURL, "http://localhost:8080");
  EXPECT_TRUE(s.config.DeviceUID.starts_with("ZTVL-"));
  // Five characters of prefix plus 32 more, the same length as kUID.
  EXPECT_EQ(s.config.DeviceUID.size(), 37u);
  // The UID on disk must be the one in memory: secure store names are built from it, so a
  // different one after a restart would point at other items.
  EXPECT_EQ(parseRemoteConfig(*readWholeFile(remoteConfigPath()))->DeviceUID, s.config.DeviceUID);
}

TEST_F(ServerAddress, RefusedAddressesChangeNothing) {
  pairedWithOld();
  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"http://zanto.example", "ZANTO Sorvane exige HTTPS (sauf localhost)"},
      {"zanto.example", "adresse ZANTO invalide"},
      {"   ", "adresse ZANTO vide"},
  };
  for (const auto& c : cases) {
    auto user = applyUserServerURL(c.address);
    ASSERT_FALSE(user) << c.address;
    EXPECT_EQ(user.error().message, c.error);
    // Both functions refuse a malformed address with the same error. pairedWithOld() published
    // nothing here, so this shows that the address is checked before the published origin;
    // otherwise the refusal would be about publication.
    auto adopted = applyTrustedCanonicalServerURL(c.address);
    ASSERT_FALSE(adopted) << c.address;
    EXPECT_EQ(adopted.error().message, c.error);
  }
  EXPECT_EQ(bridgeSnapshot().token, kToken);
  EXPECT_EQ(bridgeSnapshot().config.ServerURL, kOld);
  EXPECT_FALSE(exists(remoteConfigPath()));
  EXPECT_FALSE(exists(userSettingsPath()));
  // kOld was set in memory alone, so pairedOrigin() still gives kOrigin.
  EXPECT_EQ(pairedOrigin(), kOrigin);
}

TEST_F(ServerAddress, AdoptionNeedsAPairedDeviceAndAnOriginTheServerPublished) {
  // Unpaired, even with a published origin.
  updateBridge([&](bridgeState& s) {
    s.config = remoteConfig{kOld, kUID};
    s.canonicalServerURL = kNew;
  });
  auto unpaired = applyTrustedCanonicalServerURL(kNew);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message,
            "le poste doit être associé à ZANTO avant une migration de domaine");

  // Paired, before any poll reply published an origin, or for another one.
  for (const std::string published : {"", "https://elsewhere.example"}) {
    pairedWithOld(published);
    auto refused = applyTrustedCanonicalServerURL(kNew);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cette adresse n’est pas publiée par le Centre ZANTO connecté");
  }
  EXPECT_EQ(item(remoteTokenName(kNew, kUID)), "");
  EXPECT_FALSE(exists(remoteConfigPath()));

  // The published origin is the current one: nothing to move.
  pairedWithOld("https://Zanto.example/");
  secrets().clearCalls();
  auto same = applyTrustedCanonicalServerURL("https://zanto.EXAMPLE/");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, "https://zanto.example");
  EXPECT_EQ(bridgeSnapshot().config.ServerURL, kOld);
  EXPECT_TRUE(bridgeSnapshot().connected);
  EXPECT_FALSE(exists(remoteConfigPath()));
  EXPECT_FALSE(exists(userSettingsPath()));
  EXPECT_TRUE(secrets().calls().empty());
}

TEST_F(ServerAddress, MigrationCarriesTokenAndSecretToThePublishedOrigin) {
  pairedWithOld(kNew);
  ASSERT_TRUE(secureStorePut(remoteTokenName(kOld, kUID), kToken));
  ASSERT_TRUE(secureStorePut(remoteDeviceSecretName(kOld, kUID), kDeviceSecret));
  newLines();

  auto adopted = applyTrustedCanonicalServerURL(std::string(kNew) + "/");
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_EQ(*adopted, kNew);

  EXPECT_EQ(item(remoteTokenName(kNew, kUID)), kToken);
  // The items are copied, not moved: those under the old origin stay.
  EXPECT_EQ(item(remoteTokenName(kOld, kUID)), kToken);
  EXPECT_EQ(item(remoteDeviceSecretName(kNew, kUID)), kDeviceSecret);
  EXPECT_EQ(item(remoteDeviceSecretName(kOld, kUID)), kDeviceSecret);
  EXPECT_EQ(parseRemoteConfig(*readWholeFile(remoteConfigPath())), (remoteConfig{kNew, kUID}));
  EXPECT_EQ(loadUserServerSettings().ServerURL, kNew);
  EXPECT_TRUE(loadUserServerSettings().ManualServerURL);
  EXPECT_EQ(pairedOrigin(), kNew);

  const bridgeState s = bridgeSnapshot();
  EXPECT_EQ(s.config, (remoteConfig{kNew, kUID}));
  EXPECT_EQ(s.token, kToken);
  EXPECT_TRUE(s.paired);
  // The pairing holds, but what was learned from the old origin, such as connected, failures and
  // the last success, starts afresh.
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.lastSuccessAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(s.lastError, "Migration vers la nouvelle adresse ZANTO en cours");
  EXPECT_EQ(newLines(), std::vector<std::string>{
                            R"(SERVER CANONICAL URL MIGRATION old="https://zanto.example" )"
                            R"(new="https://zanto-new.example")"});
  expectNowhere(kToken);
  expectNowhere(kDeviceSecret);
}

TEST_F(ServerAddress, MigrationWithoutADeviceSecretMovesTheTokenAlone) {
  pairedWithOld(kNew);
  auto adopted = applyTrustedCanonicalServerURL(kNew);
  ASSERT_TRUE(adopted) << adopted.error().message;
  // Nothing was put in the secure store beforehand, so this token came from the bridge state; a
  // missing device secret is no error.
  EXPECT_EQ(item(remoteTokenName(kNew, kUID)), kToken);
  EXPECT_EQ(item(remoteDeviceSecretName(kNew, kUID)), "");
}

TEST_F(ServerAddress, AKeychainThatRefusesStopsTheMigrationBeforeTheBridgeMoves) {
  pairedWithOld(kNew);
  secrets().setUnavailable("security: simulated failure");
  auto adopted = applyTrustedCanonicalServerURL(kNew);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message, "security: simulated failure");
  const bridgeState s = bridgeSnapshot();
  EXPECT_EQ(s.config.ServerURL, kOld);
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(exists(remoteConfigPath()));
  EXPECT_EQ(pairedOrigin(), kOrigin);
}

}  // namespace
}  // namespace zanto
