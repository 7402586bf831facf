#include "desktop/hosts.h"
#include "platform/macos/mac_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/state_dir.h"
#include "core/text_format.h"
#include "platform/ports.h"
#include "support/macsim_env.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Nothing is loaded from this address; the tests only check that it reaches the opened program
// unchanged.
constexpr const char* kAddress = "http://127.0.0.1:47960/gui?t=0123abcd";

class DesktopHosts : public testing::MacsimEnv {
 protected:
  std::string launcher() const { return home() + "/Applications/ZANTO Sorvane.app"; }
  std::string menu() const {
    return home() + "/Library/Application Support/ZANTO/Sorvane/ZANTO Sorvane Menu.app";
  }

  // The runs recorded once the program started without waiting has run;
  // the deadline only bounds a broken run.
  std::vector<json> waitForCalls(std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Looks once before any waiting, so a count of 0 returns at once. On a timeout the shorter
    // list comes back and the caller's comparison fails; runs beyond the count are returned too,
    // so an extra one seen by then also fails it.
    std::vector<json> seen = calls();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = calls();
    }
    return seen;
  }

  // Log messages of this test (its HOME has a log file of its own).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Lines still held by the logger must be in the file before it is read.
    flushLog();
    std::ifstream in(statePath("zanto_sorvane.log"));
    for (std::string line; std::getline(in, line);) {
      auto tag = line.find(" [ZANTO SORVANE] ");
      // The tag is 17 characters long with its two blanks, so only the message is kept. What
      // stands before the tag is dropped, and lines without it are skipped.
      if (tag != std::string::npos) out.push_back(line.substr(tag + 17));
    }
    return out;
  }

  void installApp(const std::string& bundle) const {
    Run r = macsim({"app", bundle});
    ASSERT_EQ(r.status, 0) << r.output;
  }
};

TEST_F(DesktopHosts, ApplicationPathsFollowTheHomeDirectory) {
  EXPECT_EQ(macLauncherAppPath(), launcher());
  EXPECT_EQ(macMenuBarAppPath(), menu());
  const std::string saved = home();
  // A blank home directory must give no path at all. Joining it anyway would give
  // "/Applications/ZANTO Sorvane.app", which lies outside any user's home.
  for (const char* blank : {"", "  "}) {
    ::setenv("HOME", blank, 1);
    EXPECT_EQ(macLauncherAppPath(), "");
    EXPECT_EQ(macMenuBarAppPath(), "");
  }
  ::unsetenv("HOME");
  EXPECT_EQ(macLauncherAppPath(), "");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(DesktopHosts, DashboardOpensInTheFirstChromiumBrowser) {
  enum class Kind { App, Folder };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Kind>> installed;
    json run;
  };
  const json appArgs = {"--app=" + std::string(kAddress), "--start-maximized", "--no-first-run"};
  auto browserRun = [&](const char* name) {
    json run = json::array({name});
    for (const auto& a : appArgs) run.push_back(a);
    return run;
  };
  const Case cases[] = {
      {"no browser: the default browser", {}, json::array({"open", kAddress})},
      {"Chrome and Chromium",
       {{"Google Chrome", Kind::App}, {"Chromium", Kind::App}},
       browserRun("Google Chrome")},
      {"a folder at Edge's program path is no browser",
       {{"Microsoft Edge", Kind::Folder}, {"Chromium", Kind::App}},
       browserRun("Chromium")},
      {"all three",
       {{"Chromium", Kind::App}, {"Google Chrome", Kind::App}, {"Microsoft Edge", Kind::App}},
       browserRun("Microsoft Edge")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() + "/Applications");
    for (const auto& [name, kind] : c.installed) {
      const std::string bundle = "/Applications/" + name + ".app";
      if (kind == Kind::App)
        installApp(bundle);
      else
        fs::create_directories(root() + bundle + "/Contents/MacOS/" + name);
    }
    clearCalls();
    ASSERT_TRUE(platform::desktop().openDashboard(kAddress));
    EXPECT_EQ(waitForCalls(1), std::vector<json>{c.run});
  }
}

TEST_F(DesktopHosts, ProgramThatCannotStartIsReported) {
  const std::string edge =
      root() + "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
  fs::create_directories(fs::path(edge).parent_path());
  std::ofstream(edge) << "not a program";
  fs::permissions(edge, fs::perms::owner_read | fs::perms::owner_write);
  auto opened = platform::desktop().openDashboard(kAddress);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "fork/exec " + edge + ": permission denied");

  fs::remove(root() + "/usr/bin/open");
  auto logOpened = platform::desktop().openFile(home() + "/x.log");
  ASSERT_FALSE(logOpened);
  EXPECT_EQ(logOpened.error().message,
            "fork/exec " + root() + "/usr/bin/open: no such file or directory");
}

TEST_F(DesktopHosts, StartUpLogsBothHosts) {
  struct Case {
    const char* name;
    bool menuInstalled, launcherInstalled, openerMissing;
    std::vector<std::string> lines;
    std::vector<json> runs;
  };
  const std::string m = quote(menu()), l = quote(launcher());
  const Case cases[] = {
      {"both hosts",
       true,
       true,
       false,
       {"MACOS MENU BAR AGENT launch requested app=" + m + " mode=fresh-instance",
        "MACOS UI HOST ready launcher=" + l + " menu=" + m + " mode=dual-native-applet"},
       {json{"open", "-g", "-n", menu()}}},
      {"no menu-bar host",
       false,
       true,
       false,
       {"MACOS MENU BAR AGENT unavailable app=" + m + "; reinstall ZANTO Sorvane",
        "MACOS UI HOST ready launcher=" + l + " menu=" + m + " mode=dual-native-applet"},
       {}},
      {"no launcher",
       true,
       false,
       false,
       {"MACOS MENU BAR AGENT launch requested app=" + m + " mode=fresh-instance",
        "MACOS UI HOST unavailable launcher=" + l + "; install with INSTALL-ZANTO-SORVANE.command"},
       {json{"open", "-g", "-n", menu()}}},
      {"opener missing",
       true,
       true,
       true,
       {"MACOS MENU BAR AGENT launch failed app=" + m +
            " error=" + quote("fork/exec " + root() + "/usr/bin/open: no such file or directory"),
        "MACOS UI HOST ready launcher=" + l + " menu=" + m + " mode=dual-native-applet"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(menu());
    fs::remove_all(launcher());
    fs::remove(statePath("zanto_sorvane.log"));
    macsim({"init"});
    if (c.openerMissing) fs::remove(root() + "/usr/bin/open");
    if (c.menuInstalled) fs::create_directories(menu());
    if (c.launcherInstalled) fs::create_directories(launcher());
    clearCalls();
    EXPECT_FALSE(platform::desktop().startHosts({})) << "no host of its own shows the state";
    EXPECT_EQ(messages(), c.lines);
    EXPECT_EQ(waitForCalls(c.runs.size()), c.runs);
  }
}

TEST_F(DesktopHosts, QuitAsksBothHostsOnItsOwnTask) {
  requestDesktopHostQuit();
  // The request returns before the script has run, so the test has to wait for the record.
  auto runs = waitForCalls(1);
  ASSERT_EQ(runs.size(), 1u);
  // Each host has a try block of its own, so a failure to reach the menu-bar host doesn't keep the
  // launcher from being asked.
  EXPECT_EQ(runs[0],
            (json{"osascript", "-e",
                  "\ntry\n  tell application id \"veltra.zanto-sorvane.menubar\" to quit\nend "
                  "try\ntry\n  tell application id \"veltra.zanto-sorvane\" to quit\nend try\n"}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Run quits = macsim({"quits"});
  // The script can be on record before both hosts have been told to quit. The full output is 50
  // characters, 29 for the first line and 21 for the second with their line feeds, so a shorter
  // one means that the wait goes on.
  while (quits.output.size() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quits = macsim({"quits"});
  }
  EXPECT_EQ(quits.output, "veltra.zanto-sorvane.menubar\nveltra.zanto-sorvane\n");
}

TEST_F(DesktopHosts, LogFileOpensCleaned) {
  ASSERT_TRUE(platform::desktop().openFile(home() + "//Library/./Logs/../zanto_sorvane.log"));
  const std::vector<json> want{json{"open", home() + "/Library/zanto_sorvane.log"}};
  EXPECT_EQ(waitForCalls(1), want);
}

TEST_F(DesktopHosts, ManualPickReturnsThePathOrCancels) {
  // The dialog's output ends with a line feed, which must not become part of the returned path.
  answer("/Volumes/KEY/Alice-ZANTO-K-123456.zanto\n");
  auto picked = manualPickKey();
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, "/Volumes/KEY/Alice-ZANTO-K-123456.zanto");
  EXPECT_EQ(dialogs().back()["prompt"], "Ajouter une ZANTO KEY");

  answerCancel();
  picked = manualPickKey();
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message, "sélection annulée");

  // A dialog that fails for another reason gives the same message as a cancelled one, so the
  // caller can't tell the two apart.
  setFault("osascript-error", "0:0: execution error: not allowed (-1743)");
  picked = manualPickKey();
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message, "sélection annulée");
}

}  // namespace
}  // namespace zanto
