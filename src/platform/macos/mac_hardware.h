#pragma once
// This Mac's description from ioreg, sysctl and sw_vers.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware_description.h"
#include "platform/macos/mac_layout.h"

namespace zanto {

inline constexpr std::chrono::milliseconds kIoregTimeout{3000};
inline constexpr std::chrono::milliseconds kHardwareToolTimeout{2000};

// The tool's output up to its first newline, trimmed; empty when the run
// fails or times out.
std::string firstCommandLine(std::chrono::milliseconds timeout, std::string_view tool,
                             const std::vector<std::string>& args);

// The platform UUID from the Mac's ioreg, or empty.
std::string darwinPlatformUUID(const platform::macos::MacLayout& mac);

// Parsers and builders over captured tool output.
std::string firstOutputLine(std::string_view output);
std::string platformUUIDFromIoreg(std::string_view output);
std::string osVersionText(std::string_view productVersion, std::string_view buildVersion);

namespace platform::macos {

class MacHardware final : public HardwareDescription {
 public:
  explicit MacHardware(MacLayout mac) : mac_(std::move(mac)) {}
  HardwareFacts collect() override;

 private:
  MacLayout mac_;
};

}  // namespace platform::macos
}  // namespace zanto
