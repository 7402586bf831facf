#include "dashboard/tray_feed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/change_signal.h"
#include "dashboard/gui_state.h"
#include "support/macsim_env.h"
#include "support/threads_named.h"

namespace zanto {
namespace {

using platform::HostState;

foundKey key(const std::string& uid, const std::string& owner, bool trusted) {
  foundKey k;
  k.KeyUID = uid;
  k.OwnerHint = owner;
  k.Trusted = trusted;
  return k;
}

// The states as the dashboard builds them, read as the tray shows them: the
// preview's label and keys line, and the state of the icon.
TEST(TrayFeed, TheHostShowsWhatTheDashboardsTrayPreviewShows) {
  struct Case {
    const char* name;
    void (*setup)(GUIStateSources&);
    HostState state;
    const char* title;
    const char* detail;
  } cases[] = {
      {"online", [](GUIStateSources& s) { s.bridge.connected = s.bridge.paired = true; },
       HostState::Online, "ZANTO · EN LIGNE", "Aucune clé détectée"},
      {"degraded",
       [](GUIStateSources& s) {
         s.bridge.connected = s.bridge.paired = true;
         s.bridge.failures = 2;
       },
       HostState::Degraded, "ZANTO · EN LIGNE · CANAL INSTABLE", "Aucune clé détectée"},
      {"offline by hand",
       [](GUIStateSources& s) {
         s.bridge.paired = true;
         s.settings.NetworkEnabled = false;
       },
       HostState::Offline, "ZANTO · HORS LIGNE (MANUEL)", "Aucune clé détectée"},
      {"server unreachable", [](GUIStateSources& s) { s.bridge.paired = true; }, HostState::Offline,
       "ZANTO · HORS LIGNE", "Aucune clé détectée"},
      {"reachable, not paired", [](GUIStateSources& s) { s.bridge.serverReachable = true; },
       HostState::Offline, "ZANTO · JOIGNABLE · NON ASSOCIÉ", "Aucune clé détectée"},
      {"a trusted key",
       [](GUIStateSources& s) {
         s.bridge.connected = s.bridge.paired = true;
         s.keys = {key("ZANTO-K-1", "Alice", true)};
       },
       HostState::Online, "ZANTO · EN LIGNE", "Clé ZANTO — Alice — ZANTO-K-1"},
      {"a locked key, offline",
       [](GUIStateSources& s) {
         s.settings.NetworkEnabled = false;
         s.keys = {key("ZANTO-K-1", "Alice", true), key("ZANTO-K-2", "", false)};
       },
       HostState::PinNeeded, "ZANTO · HORS LIGNE (MANUEL)",
       "2 ZANTO KEY · 2 utilisateurs · 1 valide · 1 PIN requis"},
      {"a command at the desk",
       [](GUIStateSources& s) {
         s.bridge.connected = s.bridge.paired = true;
         s.bridge.commandAtDesk = deskCommand{7, "sign", {}};
       },
       HostState::PinNeeded, "ZANTO · EN LIGNE",
       "Aucune clé détectée · réponse attendue sur ce poste"},
  };
  for (const auto& c : cases) {
    GUIStateSources sources;
    c.setup(sources);
    OJson state = guiStateObject(sources);
    state["os"] = "linux";
    const platform::HostStatus status = hostStatusOf(state);
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.title, c.title) << c.name;
    EXPECT_EQ(status.detail, c.detail) << c.name;
    EXPECT_EQ(status.networkEnabled, sources.settings.NetworkEnabled) << c.name;
  }
  // A key the server revoked is no valid key, trusted or not.
  GUIStateSources revoked;
  revoked.keys = {key("ZANTO-K-1", "Alice", true), key("ZANTO-K-2", "Alice", true)};
  revoked.bridge.keyMetadata["ZANTO-K-2"] = OJson{{"status", "Revoked"}, {"owner", "Alice"}};
  EXPECT_EQ(hostStatusOf(guiStateObject(revoked)).detail, "2 ZANTO KEY · Alice · 1 valide");
}

TEST(TrayFeed, ATimedOfflinePeriodIsReadAgainOnceItHasEnded) {
  GUIStateSources s;
  s.nowUnix = 1'000'000;
  EXPECT_EQ(nextHostRefresh(guiStateObject(s)), std::nullopt) << "online: nothing to wait for";
  s.settings.NetworkEnabled = false;
  EXPECT_EQ(nextHostRefresh(guiStateObject(s)), std::nullopt) << "offline without an end";
  s.settings.NetworkOfflineUntilUnix = 1'000'900;
  EXPECT_EQ(nextHostRefresh(guiStateObject(s)), std::chrono::seconds(901));
}

using testing::threadsNamed;

class HostFeedRun : public testing::MacsimEnv {};

// The feed sleeps until a change or its day-long wait ends; the stop wakes
// it whichever it is in, and its thread is gone after.
TEST_F(HostFeedRun, AStopEndsTheFeed) {
  using namespace std::chrono_literals;
  startHostFeed();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(threadsNamed("host-feed"), 1u);
  notifyGUIInventoryChange();  // now settling, or already waiting again
  stopHostFeed();
  EXPECT_EQ(threadsNamed("host-feed"), 0u);
  startHostFeed();  // and a feed may start again
  std::this_thread::sleep_for(200ms);
  stopHostFeed();
  EXPECT_EQ(threadsNamed("host-feed"), 0u);
}

}  // namespace
}  // namespace zanto
