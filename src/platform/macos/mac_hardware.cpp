#include "platform/macos/mac_hardware.h"

#include <unistd.h>

#include "core/command.h"
#include "core/text.h"
#include "os/os.h"

namespace zanto {

using platform::macos::MacLayout;

namespace {

std::string systemHostName() {
  // Zero-filled and offered one byte short, so the name stays terminated even if the system cuts
  // it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string sysctlValue(const MacLayout& mac, const char* key) {
  return firstCommandLine(kHardwareToolTimeout, mac.path("/usr/sbin/sysctl"), {"-n", key});
}

std::string swVers(const MacLayout& mac, const char* option) {
  return firstCommandLine(kHardwareToolTimeout, mac.path("/usr/bin/sw_vers"), {option});
}

}  // namespace

std::string firstOutputLine(std::string_view output) {
  // Without a newline, find gives npos and substr keeps the whole text. Output that begins with a
  // newline gives an empty result.
  return std::string(trimSpace(output.substr(0, output.find('\n'))));
}

std::string firstCommandLine(std::chrono::milliseconds timeout, std::string_view tool,
                             const std::vector<std::string>& args) {
  CommandResult run = command(timeout, tool, args);
  if (!run.ok()) return {};
  return firstOutputLine(run.output);
}

// The first line that mentions the key decides, even if it has no '='. For example,
// "IOPlatformUUID" = "AB-12" is cut after the '=', trimmed, then stripped of its quotes to give
// AB-12.
std::string platformUUIDFromIoreg(std::string_view output) {
  for (auto line : splitLines(output)) {
    if (!containsText(line, "IOPlatformUUID")) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view value = trimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

std::string darwinPlatformUUID(const MacLayout& mac) {
  CommandResult run =
      command(kIoregTimeout, mac.path("/usr/sbin/ioreg"), {"-rd1", "-c", "IOPlatformExpertDevice"});
  if (!run.ok()) return {};
  return platformUUIDFromIoreg(run.output);
}

// Either part may be empty: "1.2" and "3C" give "macOS 1.2 (3C)", an empty product gives "macOS
// (3C)", and two empty parts give "macOS".
std::string osVersionText(std::string_view productVersion, std::string_view buildVersion) {
  std::string text(trimSpace("macOS " + std::string(productVersion)));
  if (!buildVersion.empty()) text += " (" + std::string(buildVersion) + ")";
  return std::string(trimSpace(text));
}

namespace platform::macos {

HardwareFacts MacHardware::collect() {
  hardwareSnapshot s;
  s.Platform = "darwin";
  s.DeviceClass = "Ordinateur";
  s.Arch = std::string(buildArch());
  s.PlatformLabel = "macOS";
  s.Hostname = systemHostName();
  const std::string uuid = darwinPlatformUUID(mac_);
  s.Manufacturer = "Apple";
  s.Model = sysctlValue(mac_, "hw.model");
  s.CPU = sysctlValue(mac_, "machdep.cpu.brand_string");
  if (s.CPU.empty()) s.CPU = sysctlValue(mac_, "hw.machine");
  const std::string product = swVers(mac_, "-productVersion");
  const std::string build = swVers(mac_, "-buildVersion");
  s.OSVersion = osVersionText(product, build);
  return HardwareFacts{std::move(s), uuid};
}

}  // namespace platform::macos
}  // namespace zanto
