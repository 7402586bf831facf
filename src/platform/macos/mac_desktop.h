#pragma once
// The macOS desk: AppleScript dialogs and notifications through osascript,
// /usr/bin/open, a Chromium-family browser in application mode, and the two
// host applications installed beside the agent (the launcher and the
// menu-bar host).
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/desktop_shell.h"
#include "platform/macos/mac_layout.h"

namespace zanto {

inline constexpr std::string_view kLauncherBundleID = "veltra.zanto-sorvane";
inline constexpr std::string_view kMenuBarBundleID = "veltra.zanto-sorvane.menubar";

// Chromium-family browsers, in order of preference.
inline constexpr std::array<std::string_view, 3> kBrowserCandidates = {
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
};

// ~/Applications/ZANTO Sorvane.app, or empty when the home directory is
// unknown.
std::string macLauncherAppPath();

// "ZANTO Sorvane Menu.app" in the state root under the home directory, or
// empty when the home directory is unknown.
std::string macMenuBarAppPath();

namespace platform::macos {

class MacDesktop final : public DesktopShell {
 public:
  explicit MacDesktop(MacLayout mac) : mac_(std::move(mac)) {}
  void notify(std::string_view title, std::string_view body, bool secretBody,
              std::chrono::milliseconds timeout) override;
  Result<Secret> askHidden(std::string_view prompt, std::string_view okButton,
                           std::chrono::milliseconds timeout) override;
  Result<std::string> askCode(std::string_view prompt, std::string_view title,
                              std::chrono::milliseconds timeout) override;
  Result<std::string> askButtons(const ButtonsDialog& dialog) override;
  Result<std::string> chooseFile(std::string_view prompt,
                                 std::chrono::milliseconds timeout) override;
  Status openDashboard(std::string_view address) override;
  Status openFile(std::string_view path) override;
  // The menu-bar host is an application of its own that reads the agent's
  // state itself: it takes no actions and no state from here.
  bool startHosts(const HostActions& actions) override;
  void showStatus(const HostStatus&) override {}
  void quitHosts(std::chrono::milliseconds timeout) override;
  UserFolders userFolders() override;

 private:
  MacLayout mac_;
};

}  // namespace platform::macos
}  // namespace zanto
