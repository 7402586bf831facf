#pragma once
// Login autostart through a per-user LaunchAgent: writing and removing its
// property list, reporting whether it is on and in which form, and taking
// over the predecessor program's file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/login_autostart.h"

namespace zanto {

inline constexpr std::chrono::milliseconds kLaunchctlTimeout{8000};

inline constexpr std::string_view kLaunchAgentLabel = "veltra.zanto-sorvane";
inline constexpr std::string_view kLaunchAgentFile = "veltra.zanto-sorvane.plist";
inline constexpr std::string_view kPredecessorLaunchAgentFile = "veltra.zanto-vostrel.plist";
inline constexpr std::string_view kEngineInLauncher =
    "ZANTO Sorvane.app/Contents/MacOS/zanto_sorvane";

inline constexpr std::string_view kAutoStartMethod = "LaunchAgent macOS";
inline constexpr std::string_view kAutoStartMethodApplication = "LaunchAgent macOS · application";
inline constexpr std::string_view kAutoStartMethodEngine = "LaunchAgent macOS · moteur";

// What the LaunchAgent depends on: the home directory (empty when unknown),
// the launcher application's path (empty when none) and the running
// executable's absolute path (empty when it cannot be told).
struct AutoStartPaths {
  std::string home;
  std::string launcher;
  std::string executable;
};

// The paths of this process and user.
AutoStartPaths currentAutoStartPaths();

// Reports the state; rewrites the file when the predecessor's file is the
// only one, or when an engine-form file can now start the launcher.
AutoStartResult autoStartStatus(const AutoStartPaths& paths);

// Enabling writes the file for the next login (not loaded now); disabling
// unloads and removes it.
AutoStartResult setAutoStart(bool enable, const AutoStartPaths& paths);

// The five XML special characters replaced in one pass.
std::string xmlEscape(std::string_view text);

// The property list: the program arguments and the log path for both
// outputs, each escaped; no line feed after the last line.
std::string launchAgentPlist(const std::vector<std::string>& programArguments,
                             std::string_view logPath);

namespace platform::macos {

class LaunchAgent final : public LoginAutostart {
 public:
  AutoStartResult status() override { return autoStartStatus(currentAutoStartPaths()); }
  AutoStartResult set(bool enable) override {
    return setAutoStart(enable, currentAutoStartPaths());
  }
};

}  // namespace platform::macos
}  // namespace zanto
