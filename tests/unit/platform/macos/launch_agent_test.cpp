#include "platform/macos/launch_agent.h"

#include "platform/ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/state_dir.h"
#include "support/macsim_env.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

TEST(AutoStartFile, XmlEscapeInOnePass) {
  EXPECT_EQ(xmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Text that is already escaped is escaped again: the & becomes &amp; and the old "amp;" follows
  // it. Callers must therefore escape exactly once.
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
  // Bytes of multi-byte UTF-8 characters pass through untouched.
  EXPECT_EQ(xmlEscape("Clé · ok"), "Clé · ok");
}

TEST(AutoStartFile, ExactContent) {
  // The fixture builds its expected files with launchAgentPlist itself, so this literal is what
  // holds the format still. Each argument has its own string element, which is why the space in
  // the application name needs no quoting. Both output streams share one log path.
  EXPECT_EQ(
      launchAgentPlist({"/usr/bin/open", "-g", "/Users/a&b/Applications/ZANTO Sorvane.app",
                        "--args", "--autostart"},
                       "/Users/a&b/Library/Logs/ZANTO-Sorvane.log"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>veltra.zanto-sorvane</string>\n"
      "<key>ProgramArguments</key><array><string>/usr/bin/open</string><string>-g</string>"
      "<string>/Users/a&amp;b/Applications/ZANTO Sorvane.app</string><string>--args</string>"
      "<string>--autostart</string></array>\n"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n"
      "<key>StandardOutPath</key><string>/Users/a&amp;b/Library/Logs/ZANTO-Sorvane.log</string>"
      "<key>StandardErrorPath</key><string>/Users/a&amp;b/Library/Logs/ZANTO-Sorvane.log"
      "</string>\n"
      "</dict></plist>");
}

class AutoStart : public testing::MacsimEnv {
 protected:
  void SetUp() override {
    MacsimEnv::SetUp();
    paths_.home = home();
    // Just a path at this point. Nothing is created, so a test gets the engine form unless it
    // calls installLauncher().
    paths_.launcher = home() + "/Applications/ZANTO Sorvane.app";
    paths_.executable = "/opt/zanto/bin/zanto_sorvane";
  }

  std::string agentsDir() const { return home() + "/Library/LaunchAgents"; }
  std::string plist() const { return agentsDir() + "/veltra.zanto-sorvane.plist"; }
  std::string predecessor() const { return agentsDir() + "/veltra.zanto-vostrel.plist"; }
  std::string logPath() const { return home() + "/Library/Logs/ZANTO-Sorvane.log"; }
  // An empty directory is enough to count as an installed launcher.
  void installLauncher() const { fs::create_directories(paths_.launcher); }

  // A missing file reads as "", so a comparison with the expected text fails in the ordinary way.
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Makes the parent folders first, since the tests delete the agents folder. The temporary stream
  // closes at the end of its statement, so the text is on disk before the next call.
  void write(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Lets a test see whether a new file has taken the old one's place, even one with identical
  // content. 0 means the path could not be examined.
  ino_t inode(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string engineFile(const std::string& exe) const {
    return launchAgentPlist({exe, "--autostart"}, logPath());
  }
  // open hands whatever follows --args to the application, and -g keeps it in the background.
  std::string applicationFile(const std::string& launcher) const {
    return launchAgentPlist({"/usr/bin/open", "-g", launcher, "--args", "--autostart"}, logPath());
  }

  static void expectState(const AutoStartResult& r, bool enabled, std::string_view method) {
    EXPECT_TRUE(r.ok()) << r.outcome.error().message;
    EXPECT_EQ(r.enabled, enabled);
    EXPECT_EQ(r.method, method);
  }

  AutoStartPaths paths_;
};

TEST_F(AutoStart, ApplicationFormWhenTheLauncherIsInstalled) {
  installLauncher();
  expectState(setAutoStart(true, paths_), true, "LaunchAgent macOS · application");
  EXPECT_EQ(read(plist()), applicationFile(paths_.launcher));
  struct stat st {};
  ASSERT_EQ(::stat(plist().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 for the file and 0700 for
  // its folder, both for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(agentsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Enabling only writes the file for the next login: nothing is loaded now.
  EXPECT_TRUE(callsOf("launchctl", "load").empty());

  const ino_t written = inode(plist());
  expectState(autoStartStatus(paths_), true, "LaunchAgent macOS · application");
  EXPECT_EQ(inode(plist()), written) << "a status query must not rewrite a current file";
}

TEST_F(AutoStart, EngineFormWithoutTheLauncher) {
  expectState(setAutoStart(true, paths_), true, "LaunchAgent macOS · moteur");
  EXPECT_EQ(read(plist()), engineFile(paths_.executable));
  EXPECT_EQ(read(plist()).back(), '>');
  // The same file gives a shorter method here than when it was enabled: a status query names the
  // application form but not the engine form.
  expectState(autoStartStatus(paths_), true, "LaunchAgent macOS");

  // Installing the launcher later turns the file into the application form.
  installLauncher();
  // The query does the conversion, with no second call to setAutoStart.
  expectState(autoStartStatus(paths_), true, "LaunchAgent macOS · application");
  EXPECT_EQ(read(plist()), applicationFile(paths_.launcher));
}

TEST_F(AutoStart, StatusOfTheFilesFound) {
  struct Case {
    const char* name;
    bool launcher;
    std::string current;      // "" for no file
    std::string predecessor;  // "" for no file
    bool enabled;
    std::string method;
    std::string fileAfter;  // "" when the file must be as it was
  };
  // Neither the launcher nor the engine, so a file naming it counts as off and must keep its
  // content.
  const std::string other = "/Applications/Other.app/Contents/MacOS/other";
  const std::string engine = engineFile(paths_.executable);
  // This path differs from paths_.executable, yet the file is still recognised as our own and
  // converted.
  const std::string bundled =
      engineFile("/Applications/ZANTO Sorvane.app/Contents/MacOS/zanto_sorvane");
  const Case cases[] = {
      {"off", false, "", "", false, "LaunchAgent macOS", ""},
      {"foreign file", false, engineFile(other), "", false, "LaunchAgent macOS", ""},
      {"foreign file, launcher installed", true, engineFile(other), "", false, "LaunchAgent macOS",
       ""},
      {"application form without the launcher", false, applicationFile(paths_.launcher), "", false,
       "LaunchAgent macOS", ""},
      {"engine inside an application bundle", true, bundled, "", true,
       "LaunchAgent macOS · application", applicationFile(paths_.launcher)},
      {"predecessor only", false, "", engineFile("/old/zanto_vostrel"), true,
       "LaunchAgent macOS · moteur", engine},
      {"predecessor only, launcher installed", true, "", engineFile("/old/zanto_vostrel"), true,
       "LaunchAgent macOS · application", applicationFile(paths_.launcher)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home. Without this clean-up the launcher of one case would still be
    // installed in the next, and an earlier unload could satisfy the check of a later case.
    fs::remove_all(agentsDir());
    fs::remove_all(paths_.launcher);
    clearCalls();
    if (c.launcher) installLauncher();
    if (!c.current.empty()) write(plist(), c.current);
    if (!c.predecessor.empty()) write(predecessor(), c.predecessor);

    expectState(autoStartStatus(paths_), c.enabled, c.method);
    if (!c.fileAfter.empty()) {
      EXPECT_EQ(read(plist()), c.fileAfter);
    } else if (!c.current.empty()) {
      EXPECT_EQ(read(plist()), c.current);
    } else {
      // Asking for the status when nothing is there must not create a file.
      EXPECT_FALSE(fs::exists(plist()));
    }
    if (!c.predecessor.empty()) {
      EXPECT_FALSE(fs::exists(predecessor()));
      auto unloads = callsOf("launchctl", "unload");
      ASSERT_FALSE(unloads.empty());
      // A recorded call is the program name followed by its arguments, so the path sits at index
      // 2.
      EXPECT_EQ(unloads[0], (nlohmann::json{"launchctl", "unload", predecessor()}));
    }
  }
}

TEST_F(AutoStart, DisablingUnloadsAndRemoves) {
  // Nothing to remove is no failure.
  expectState(setAutoStart(false, paths_), false, "LaunchAgent macOS");

  write(predecessor(), "old");
  ASSERT_TRUE(setAutoStart(true, paths_).ok());
  // Enabling has already unloaded the predecessor; forgetting that call leaves just those made by
  // disabling.
  clearCalls();
  expectState(setAutoStart(false, paths_), false, "LaunchAgent macOS");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(predecessor()));
  auto unloads = callsOf("launchctl", "unload");
  // Both paths are unloaded, predecessor first, although enabling had already removed the
  // predecessor's file.
  ASSERT_EQ(unloads.size(), 2u);
  EXPECT_EQ(unloads[0][2], predecessor());
  EXPECT_EQ(unloads[1][2], plist());
  expectState(autoStartStatus(paths_), false, "LaunchAgent macOS");
}

TEST_F(AutoStart, LaunchctlOutcomeIsIgnored) {
  setFault("launchctl-fail", "all");
  write(predecessor(), "old");
  expectState(setAutoStart(true, paths_), true, "LaunchAgent macOS · moteur");
  EXPECT_FALSE(fs::exists(predecessor()));
  expectState(setAutoStart(false, paths_), false, "LaunchAgent macOS");
  EXPECT_FALSE(fs::exists(plist()));
  // One unload of the predecessor while enabling, then two while disabling.
  EXPECT_EQ(callsOf("launchctl", "unload").size(), 3u);
}

TEST_F(AutoStart, FailuresComeWithThePlainMethod) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool enable;
    std::string error;
  };
  const Case cases[] = {
      {"file that cannot be removed", [&] { fs::create_directories(plist() + "/inside"); }, false,
       "remove " + plist() + ": is a directory"},
      {"folder that cannot be created",
       [&] { write(home() + "/Library/LaunchAgents", "not a folder"); }, true,
       "mkdir " + agentsDir() + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agentsDir());
    c.setup();
    AutoStartResult r = setAutoStart(c.enable, paths_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.outcome.error().message, c.error);
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.method, "LaunchAgent macOS");
  }

  fs::remove_all(agentsDir());
  AutoStartPaths noExecutable = paths_;
  noExecutable.executable.clear();
  AutoStartResult r = setAutoStart(true, noExecutable);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.outcome.error().message, "cannot find executable path");
  EXPECT_FALSE(fs::exists(plist()));

  AutoStartPaths noHome = paths_;
  noHome.home.clear();
  for (const AutoStartResult& h :
       {autoStartStatus(noHome), setAutoStart(true, noHome), setAutoStart(false, noHome)}) {
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.outcome.error().message, "$HOME is not defined");
    EXPECT_FALSE(h.enabled);
    EXPECT_EQ(h.method, "LaunchAgent macOS");
  }
}

TEST_F(AutoStart, PathsWithXmlCharactersStayRecognised) {
  // The file holds such paths escaped; the status must still find them.
  const fs::path odd = fs::path(home()) / "Tom & Jerry's <apps>";
  AutoStartPaths paths = paths_;
  paths.launcher = (odd / "ZANTO Sorvane.app").string();
  fs::create_directories(paths.launcher);
  expectState(setAutoStart(true, paths), true, "LaunchAgent macOS · application");
  EXPECT_NE(read(plist()).find("Tom &amp; Jerry&apos;s &lt;apps&gt;/ZANTO Sorvane.app"),
            std::string::npos);
  const ino_t written = inode(plist());
  expectState(autoStartStatus(paths), true, "LaunchAgent macOS · application");
  EXPECT_EQ(inode(plist()), written);

  fs::remove_all(agentsDir());
  // With no launcher path the engine form is chosen, so the executable path gets the same check.
  paths.launcher.clear();
  paths.executable = (odd / "zanto_sorvane").string();
  expectState(setAutoStart(true, paths), true, "LaunchAgent macOS · moteur");
  expectState(autoStartStatus(paths), true, "LaunchAgent macOS");
}

TEST_F(AutoStart, ThisProcessAndUser) {
  AutoStartPaths current = currentAutoStartPaths();
  EXPECT_EQ(current.home, home());
  EXPECT_EQ(current.launcher, home() + "/Applications/ZANTO Sorvane.app");
  EXPECT_EQ(current.executable, runningExecutablePath());
  expectState(platform::autostart().set(true), true, "LaunchAgent macOS · moteur");
  EXPECT_EQ(read(plist()), engineFile(runningExecutablePath()));
  expectState(platform::autostart().status(), true, "LaunchAgent macOS");
  EXPECT_EQ(toJson(platform::autostart().status()).dump(),
            R"({"enabled":true,"method":"LaunchAgent macOS"})");
}

}  // namespace
}  // namespace zanto
