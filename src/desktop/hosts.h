#pragma once
// The agent's desktop presence: the launcher application and the menu-bar
// host installed beside it, the dashboard window in a browser, the log file
// in the desktop's default application, and the file chooser for adding a key
// by hand. Everything here starts another program and returns, except the
// file chooser, which waits for the user.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "agent/error.h"

namespace zanto {

inline constexpr std::string_view kLauncherBundleID = "veltra.zanto-sorvane";
inline constexpr std::string_view kMenuBarBundleID = "veltra.zanto-sorvane.menubar";

// Chromium-family browsers, in order of preference.
inline constexpr std::array<std::string_view, 3> kBrowserCandidates = {
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
};

// The quit script only asks; a host that is busy must not hold its task long.
inline constexpr std::chrono::milliseconds kHostQuitTimeout{30'000};

// ~/Applications/ZANTO Sorvane.app, or empty when the home directory is
// unknown.
std::string macLauncherAppPath();

// "ZANTO Sorvane Menu.app" in the state root under the home directory, or
// empty when the home directory is unknown.
std::string macMenuBarAppPath();

// Starts the menu-bar host as a fresh background instance and logs the
// state of both hosts.
void startTrayUI();

// Opens the address as an application window of the first Chromium-family
// browser installed, else in the default browser. The error is a failure to
// start the program.
Status openGUIApplication(std::string_view address);

// Asks both hosts to quit, on a task of its own; returns at once.
void requestDesktopHostQuit();

// Opens the file (cleaned lexically) with the desktop's default application.
Status openLogFile(std::string_view path);

// The path of a file the user chose, or "sélection annulée".
Result<std::string> manualPickKey();

}  // namespace zanto
