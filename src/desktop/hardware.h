#pragma once
// The description of this Mac that the server and the dashboard show, and a
// hardware fingerprint derived from the platform UUID. Built once per
// process from ioreg, sysctl and sw_vers; every later call copies it.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json.h"

namespace zanto {

inline constexpr std::chrono::milliseconds kIoregTimeout{3000};
inline constexpr std::chrono::milliseconds kHardwareToolTimeout{2000};

struct hardwareSnapshot {
  std::string Platform;
  std::string PlatformLabel;
  std::string OSVersion;
  std::string DeviceClass;
  std::string Manufacturer;
  std::string Model;
  std::string CPU;
  std::string Arch;
  std::string Hostname;
  std::string HardwareFingerprint;

  bool operator==(const hardwareSnapshot&) const = default;
};

// Declared order; os_version, manufacturer, model, cpu, hostname and
// hardware_fingerprint are left out when empty.
OJson toJson(const hardwareSnapshot& snapshot);

// The snapshot of this process, built on the first call (concurrent first
// callers wait for that one build).
hardwareSnapshot hardwareInfo();

// Builds a snapshot afresh from the tools; hardwareInfo keeps the first.
hardwareSnapshot collectHardware();

// The tool's output up to its first newline, trimmed; empty when the run
// fails or times out.
std::string firstCommandLine(std::chrono::milliseconds timeout, std::string_view tool,
                             const std::vector<std::string>& args);

// The platform UUID from ioreg, or empty.
std::string darwinPlatformUUID();

// Text fields clipped to their limits; the fingerprint trimmed, lower-cased
// and dropped unless it has exactly 64 characters.
hardwareSnapshot sanitizeHardware(hardwareSnapshot snapshot);

// Parsers and builders over captured tool output.
std::string firstOutputLine(std::string_view output);
std::string platformUUIDFromIoreg(std::string_view output);
std::string osVersionText(std::string_view productVersion, std::string_view buildVersion);
// 64 lower-case hexadecimal digits, or empty when the UUID is blank.
std::string hardwareFingerprint(std::string_view platformUUID);

}  // namespace zanto
