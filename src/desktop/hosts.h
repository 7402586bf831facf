#pragma once
// The agent's desktop presence: the host applications installed beside it,
// the dashboard window in a browser, the log file in the desktop's default
// application, and the file chooser for adding a key by hand. Everything here
// starts another program and returns, except the file chooser, which waits
// for the user.
#include <chrono>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "platform/desktop.h"

namespace zanto {

// The quit script only asks; a host that is busy must not hold its task long.
inline constexpr std::chrono::milliseconds kHostQuitTimeout{30'000};

// Starts the desktop hosts (on a Mac the menu-bar host, as a fresh
// background instance; on Linux the agent's tray icon) and logs their state.
// True when a host of the agent's own shows the state it is given
// (showHostStatus) and runs the actions.
bool startTrayUI(const platform::HostActions& actions);

// The state for that host.
void showHostStatus(const platform::HostStatus& status);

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
