#include "desktop/hosts.h"

#include <sys/stat.h>

#include <thread>

#include "agent/log.h"
#include "agent/text.h"
#include "desktop/applescript.h"
#include "desktop/start_program.h"
#include "platform/paths.h"

namespace zanto {
namespace {

constexpr std::string_view kOpener = "/usr/bin/open";

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string homeOrEmpty() {
  std::string home = platform::homeDir();
  return trimSpace(home).empty() ? std::string() : home;
}

Status started(const Result<pid_t>& run) {
  if (!run) return fail(run.error());
  return {};
}

}  // namespace

std::string macLauncherAppPath() {
  std::string home = homeOrEmpty();
  if (home.empty()) return {};
  return joinPath(home, "Applications/ZANTO Sorvane.app");
}

std::string macMenuBarAppPath() {
  std::string home = homeOrEmpty();
  if (home.empty()) return {};
  return joinPath(home, "Library/Application Support/ZANTO/Sorvane/ZANTO Sorvane Menu.app");
}

void startTrayUI() {
  const std::string launcher = macLauncherAppPath();
  const std::string menu = macMenuBarAppPath();
  if (!menu.empty()) {
    if (isDirectory(menu)) {
      auto run = startProgram(platform::macPath(kOpener), {"-g", "-n", menu});
      if (!run) {
        logf("MACOS MENU BAR AGENT launch failed app=%q error=%q", menu, run.error().message);
      } else {
        logf("MACOS MENU BAR AGENT launch requested app=%q mode=fresh-instance", menu);
      }
    } else {
      logf("MACOS MENU BAR AGENT unavailable app=%q; reinstall ZANTO Sorvane", menu);
    }
  }
  if (!launcher.empty() && isDirectory(launcher)) {
    logf("MACOS UI HOST ready launcher=%q menu=%q mode=dual-native-applet", launcher, menu);
  } else {
    logf("MACOS UI HOST unavailable launcher=%q; install with INSTALL-ZANTO-SORVANE.command",
         launcher);
  }
}

Status openGUIApplication(std::string_view address) {
  for (auto candidate : kBrowserCandidates) {
    std::string browser = platform::macPath(candidate);
    if (!isNonDirectory(browser)) continue;
    return started(startProgram(
        browser, {"--app=" + std::string(address), "--start-maximized", "--no-first-run"}));
  }
  return started(startProgram(platform::macPath(kOpener), {std::string(address)}));
}

void requestDesktopHostQuit() {
  std::thread([] {
    requestHostsQuit({std::string(kMenuBarBundleID), std::string(kLauncherBundleID)},
                     kHostQuitTimeout);
  }).detach();
}

Status openLogFile(std::string_view path) {
  return started(startProgram(platform::macPath(kOpener), {cleanPath(path)}));
}

Result<std::string> manualPickKey() {
  auto path = chooseFile("Ajouter une ZANTO KEY", kDialogTimeout);
  if (!path) return fail(noAnswerError(path.error(), "sélection annulée"));
  return *path;
}

}  // namespace zanto
