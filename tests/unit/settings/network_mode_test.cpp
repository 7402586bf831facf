#include "settings/network_mode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/bridge_state.h"
#include "core/change_signal.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "settings/user_settings.h"
#include "support/manual_clock.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kAutoOnline = "NETWORK MODE AUTO ONLINE AFTER MANUAL TIMER";

class NetworkModeTest : public testing::MemoryEnv {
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
  // The log ring is shared by the whole process: count from a mark.
  void markLog() { logf("TEST MARK network mode"); }
  static std::size_t autoOnlineLines() {
    std::size_t n = 0;
    if (auto lines = guiLogs())
      for (const auto& l : *lines) {
        if (l.find("TEST MARK network mode") != std::string::npos) n = 0;
        n += l.find(kAutoOnline) != std::string::npos;
      }
    return n;
  }
  // Waits for at least `want` notifications, then reads them all.
  std::vector<testing::ShownNotice> waitNotifications(std::size_t want) {
    return desk().waitForNotifications(want, 5s);
  }
  testing::ManualClock clock_{kNow};
};

TEST_F(NetworkModeTest, OfflineDurationsAreBoundedAndOnlineClearsTheEnd) {
  // The manual mode and the 7 seconds are there to be preserved: each save below must carry them
  // over.
  writeRaw("server_url=https://zanto.example\nserver_url_mode=manual\nstartup_refresh_seconds=7\n");
  struct Case {
    std::int64_t minutes;
    std::int64_t storedMinutes;
  };
  // Zero and negative minutes become 15, and 1440 (a day) is the ceiling. 90 minutes gives kNow +
  // 5400.
  for (auto c :
       {Case{0, 15}, Case{-3, 15}, Case{1, 1}, Case{90, 90}, Case{1440, 1440}, Case{5000, 1440}}) {
    NetworkModeSaved saved = saveUserNetworkEnabled(false, c.minutes, clock_);
    ASSERT_TRUE(saved.status) << c.minutes;
    EXPECT_FALSE(saved.enabled);
    EXPECT_EQ(saved.offlineUntilUnix, kNow + c.storedMinutes * 60) << c.minutes;
    userSettings s = loadUserServerSettings();
    EXPECT_FALSE(s.NetworkEnabled);
    EXPECT_EQ(s.NetworkOfflineUntilUnix, kNow + c.storedMinutes * 60);
    EXPECT_TRUE(s.ManualServerURL);
    EXPECT_EQ(s.StartupRefreshSeconds, 7);
  }
  // Going online ignores the 30 minutes and stores 0, the value for no end.
  NetworkModeSaved online = saveUserNetworkEnabled(true, 30, clock_);
  ASSERT_TRUE(online.status);
  EXPECT_EQ(online.offlineUntilUnix, 0);
  EXPECT_TRUE(loadUserServerSettings().NetworkEnabled);
  EXPECT_EQ(loadUserServerSettings().NetworkOfflineUntilUnix, 0);
}

TEST_F(NetworkModeTest, SwitchWithoutAnyOriginIsRefusedWithItsOwnMessage) {
  NetworkModeSaved saved = saveUserNetworkEnabled(false, 10, clock_);
  ASSERT_FALSE(saved.status);
  EXPECT_EQ(saved.status.error().message, "adresse ZANTO non configuree");
  EXPECT_FALSE(saved.enabled);
  // The result still carries the requested mode and end (10 times 60 seconds) although nothing was
  // written, so status has to be read first.
  EXPECT_EQ(saved.offlineUntilUnix, kNow + 600);
  EXPECT_FALSE(readWholeFile(userSettingsPath()));

  // With an origin in the bridge configuration the same call succeeds, and that origin is written
  // to the file.
  updateBridge([](bridgeState& s) { s.config.ServerURL = "https://bridge.example"; });
  ASSERT_TRUE(saveUserNetworkEnabled(false, 10, clock_).status);
  EXPECT_EQ(loadUserServerSettings().ServerURL, "https://bridge.example");
}

TEST_F(NetworkModeTest, TimerEndsAtItsSecondOnceWithOneLogLineAndOneNotification) {
  writeRaw("server_url=https://zanto.example\n");
  ASSERT_TRUE(saveUserNetworkEnabled(false, 1, clock_).status);
  const std::uint64_t seq = guiInventorySeq();
  markLog();

  clock_.advance(59s);
  userSettings before = userNetworkSettings(clock_);
  EXPECT_FALSE(before.NetworkEnabled);
  EXPECT_EQ(before.NetworkOfflineUntilUnix, kNow + 60);

  clock_.advance(1s);
  userSettings after = userNetworkSettings(clock_);
  EXPECT_TRUE(after.NetworkEnabled);
  EXPECT_EQ(after.NetworkOfflineUntilUnix, 0);
  EXPECT_EQ(after.ServerURL, "https://zanto.example");
  userSettings stored = loadUserServerSettings();
  EXPECT_TRUE(stored.NetworkEnabled);
  EXPECT_EQ(stored.NetworkOfflineUntilUnix, 0);

  EXPECT_TRUE(userNetworkSettings(clock_).NetworkEnabled);
  EXPECT_EQ(autoOnlineLines(), 1u);
  EXPECT_EQ(guiInventorySeq(), seq + 1);
  auto shown = waitNotifications(1);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(desk().notifications().size(), 1u);
  EXPECT_EQ(shown[0].title, "ZANTO Sorvane");
  EXPECT_EQ(shown[0].body, "Durée Hors ligne terminée. Reconnexion automatique au Centre ZANTO.");
}

// An end of 0 means no timer. Compared as a plain time it would lie in the past and end the period
// at once.
TEST_F(NetworkModeTest, OfflineWithoutTimerNeverEndsByItself) {
  writeRaw("server_url=https://zanto.example\nnetwork_enabled=0\nnetwork_offline_until_unix=0\n");
  clock_.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(userNetworkSettings(clock_).NetworkEnabled);
}

// Without a known origin the file cannot be rewritten and keeps saying
// offline; the end is still reported online, but announced only once.
TEST_F(NetworkModeTest, ExpiryWithoutOriginIsAnnouncedOnceAndReportedOnline) {
  writeRaw("network_enabled=0\nnetwork_offline_until_unix=100\n");
  markLog();
  const std::uint64_t seq = guiInventorySeq();
  for (int i = 0; i < 3; ++i) {
    userSettings s = userNetworkSettings(clock_);
    EXPECT_TRUE(s.NetworkEnabled);
    EXPECT_EQ(s.NetworkOfflineUntilUnix, 0);
  }
  EXPECT_FALSE(loadUserServerSettings().NetworkEnabled);
  EXPECT_EQ(autoOnlineLines(), 1u);
  EXPECT_EQ(guiInventorySeq(), seq + 1);
  waitNotifications(1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desk().notifications().size(), 1u);
}

}  // namespace
}  // namespace zanto
