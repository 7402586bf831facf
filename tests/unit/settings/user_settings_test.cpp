#include "settings/user_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/bridge_state.h"
#include "core/state_dir.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

class UserSettingsTest : public testing::MemoryEnv {
 protected:
  void SetUp() override {
    MemoryEnv::SetUp();
    resetBridgeStateForTest();
  }
  void TearDown() override {
    resetBridgeStateForTest();
    MemoryEnv::TearDown();
  }
  void writeRaw(const std::string& text) {
    ASSERT_TRUE(ensureStateRoot());
    std::ofstream(userSettingsPath(), std::ios::binary) << text;
  }
  std::string readRaw() {
    auto t = readWholeFile(userSettingsPath());
    return t ? *t : std::string("<missing>");
  }
  void setBridgeOrigin(const std::string& origin) {
    updateBridge([&](bridgeState& s) { s.config.ServerURL = origin; });
  }
};

TEST_F(UserSettingsTest, NoFileGivesDefaultsAndPathIsInStateDirectory) {
  EXPECT_EQ(userSettingsPath(), stateRootDir() + "/zanto_sorvane.ini");
  EXPECT_EQ(loadUserServerSettings(), userSettings{});
}

TEST_F(UserSettingsTest, WriteReplacesHandEditsWithTheFixedLayoutOwnerOnly) {
  writeRaw("; my notes\nextra=1\nserver_url=https://old.example\n");
  ::chmod(userSettingsPath().c_str(), 0644);
  // Deliberately off-range periods: 45 is stored as 30 and 90 as 60. The file was just made
  // readable by others, so the write must also tighten its mode.
  ASSERT_TRUE(writeUserServerSettings("https://New.example/x", false, true, 0, 45, 90, false));
  // Just two fields are set because the others, the adjusted 30 included, equal the defaults.
  userSettings s;
  s.ServerURL = "https://new.example";
  s.StartupRefreshSeconds = 60;
  EXPECT_EQ(readRaw(), formatUserSettings(s));
  EXPECT_EQ(readRaw().find("my notes"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(userSettingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserSettingsTest, WriteWithInvalidOriginLeavesTheFileUntouched) {
  writeRaw("network_enabled=0\n");
  auto r = writeUserServerSettings("http://zanto.example", false, true, 0, 30, 3, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ZANTO Sorvane exige HTTPS (sauf localhost)");
  EXPECT_EQ(readRaw(), "network_enabled=0\n");
  // An empty origin is refused too; this writer does not fall back on the one in the file or the
  // bridge.
  EXPECT_FALSE(writeUserServerSettings("", false, true, 0, 30, 3, false));
  EXPECT_EQ(readRaw(), "network_enabled=0\n");
}

TEST_F(UserSettingsTest, SingleValueSaversKeepEveryOtherField) {
  writeRaw(
      "server_url=https://zanto.example\nserver_url_mode=manual\nnetwork_enabled=0\n"
      "network_offline_until_unix=123\ndegraded_retry_seconds=60\nstartup_refresh_seconds=9\n");
  auto d = saveUserDegradedRetrySeconds(45);
  EXPECT_TRUE(d.status);
  // The returned value is the one stored, not the one asked for, so a caller can show the
  // effective setting.
  EXPECT_EQ(d.value, 30);
  auto r = saveUserStartupRefreshSeconds(90);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.value, 60);
  auto b = saveUserDashboardOnStartup(true);
  EXPECT_TRUE(b.status);
  EXPECT_TRUE(b.value);
  userSettings want{"https://zanto.example", true, false, 123, 30, 60, true};
  EXPECT_EQ(loadUserServerSettings(), want);
}

// Savers of different fields at the same moment (the dashboard saving the
// timings while the offline period runs out): each value saved stays.
TEST_F(UserSettingsTest, SaversAtTheSameMomentKeepEachOthersValues) {
  // A lost update depends on timing, so the race is run several times.
  for (int round = 0; round < 8; ++round) {
    // Puts back 3, 30 and false before each round, so that values left from the round before
    // cannot satisfy the checks.
    ASSERT_TRUE(writeUserServerSettings("https://zanto.example", true, true, 0, 30, 3, false));
    std::thread timings([] {
      // The values stay between 3 and 60, so none is altered by the clamp and the last one written
      // is 12.
      for (int v = 4; v <= 12; ++v) ASSERT_TRUE(saveUserStartupRefreshSeconds(v).status);
    });
    std::thread others([] {
      for (int i = 0; i < 9; ++i) {
        // The last pass has i = 8, which is even, so 60 and true must remain. A saver writing back
        // a stale copy of the file would undo the other thread's value.
        ASSERT_TRUE(saveUserDegradedRetrySeconds(i % 2 ? 15 : 60).status);
        ASSERT_TRUE(saveUserDashboardOnStartup(i % 2 == 0).status);
      }
    });
    timings.join();
    others.join();
    const userSettings s = loadUserServerSettings();
    ASSERT_EQ(s.StartupRefreshSeconds, 12) << "round " << round;
    ASSERT_EQ(s.DegradedRetrySeconds, 60) << "round " << round;
    ASSERT_TRUE(s.DashboardOnStartup) << "round " << round;
  }
}

TEST_F(UserSettingsTest, SaversFallBackOnTheBridgeOriginElseRefuse) {
  auto refused = saveUserStartupRefreshSeconds(1);
  // The adjusted value is returned even when the save is refused; status alone tells whether it
  // was stored.
  EXPECT_EQ(refused.value, 3);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message, "adresse ZANTO non configurée");
  EXPECT_FALSE(saveUserDashboardOnStartup(true).status);
  EXPECT_FALSE(saveUserDegradedRetrySeconds(15).status);
  EXPECT_EQ(readRaw(), "<missing>");

  setBridgeOrigin("https://bridge.example");
  ASSERT_TRUE(saveUserDegradedRetrySeconds(15).status);
  userSettings s = loadUserServerSettings();
  EXPECT_EQ(s.ServerURL, "https://bridge.example");
  // An origin taken from the bridge is stored but not marked as set by hand.
  EXPECT_FALSE(s.ManualServerURL);
  EXPECT_EQ(s.DegradedRetrySeconds, 15);
}

TEST_F(UserSettingsTest, SaveServerSettingsSetsOriginAndModeOnly) {
  writeRaw("server_url=https://a.example\ndashboard_on_startup=1\nstartup_refresh_seconds=20\n");
  ASSERT_TRUE(saveUserServerSettings("https://B.example/path", true));
  userSettings s = loadUserServerSettings();
  EXPECT_EQ(s.ServerURL, "https://b.example");
  EXPECT_TRUE(s.ManualServerURL);
  EXPECT_TRUE(s.DashboardOnStartup);
  EXPECT_EQ(s.StartupRefreshSeconds, 20);
  auto bad = saveUserServerSettings("zanto.example", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "adresse ZANTO invalide");
  // The refused call must leave the origin from the earlier save in place.
  EXPECT_EQ(loadUserServerSettings().ServerURL, "https://b.example");
}

TEST_F(UserSettingsTest, UnreadableFileGivesDefaults) {
  ASSERT_TRUE(ensureStateRoot());
  std::filesystem::create_directory(userSettingsPath());  // a folder where the file should be
  // The path exists but cannot be read as a file, and the loader answers with defaults as it does
  // for a missing one.
  EXPECT_EQ(loadUserServerSettings(), userSettings{});
}

}  // namespace
}  // namespace zanto
