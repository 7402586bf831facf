#pragma once
// Login autostart by the XDG rule: a desktop entry in the autostart folder
// of the user's configuration ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) that the desktop session starts at login.
#include <string>
#include <string_view>

#include "platform/login_autostart.h"

namespace zanto::platform::freedesktop {

inline constexpr std::string_view kAutostartEntryFile = "veltra.zanto-sorvane.desktop";
inline constexpr std::string_view kXdgAutoStartMethod = "XDG autostart";
inline constexpr std::string_view kXdgAutoStartMethodEngine = "XDG autostart · moteur";

// The Exec value for the program and its arguments: each argument quoted
// where the desktop entry rules ask for it, then escaped as a string value;
// a program whose path holds "%" is started through /bin/sh.
std::string desktopExec(const std::vector<std::string>& arguments);

// The desktop entry that starts the executable with --autostart.
std::string autostartEntry(std::string_view executable);

// What the paths depend on: the autostart folder and the running executable
// (empty when they cannot be told).
struct AutostartPlace {
  std::string folder;
  std::string executable;
};
AutostartPlace currentAutostartPlace();

AutoStartResult xdgAutoStartStatus(const AutostartPlace& place);
AutoStartResult xdgSetAutoStart(bool enable, const AutostartPlace& place);

class XdgAutostart final : public LoginAutostart {
 public:
  AutoStartResult status() override { return xdgAutoStartStatus(currentAutostartPlace()); }
  AutoStartResult set(bool enable) override {
    return xdgSetAutoStart(enable, currentAutostartPlace());
  }
};

}  // namespace zanto::platform::freedesktop
