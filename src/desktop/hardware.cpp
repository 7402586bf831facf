#include "desktop/hardware.h"

#include <unistd.h>

#include <mutex>

#include "agent/command.h"
#include "agent/text.h"
#include "agent/util.h"
#include "platform/paths.h"
#include "portable_key/sha256.h"

namespace zanto {
namespace {

// Names the fingerprint scheme, its version and the platform; fixed for
// every build, so a Mac keeps its fingerprint across updates.
constexpr std::string_view kFingerprintLabel = "zanto-sorvane-hwfp-v1-darwin|";

constexpr std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string systemHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    std::size_t len = decodeUtf8(text.substr(i)).second;
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string sysctlValue(const char* key) {
  return firstCommandLine(kHardwareToolTimeout, platform::macPath("/usr/sbin/sysctl"), {"-n", key});
}

std::string swVers(const char* option) {
  return firstCommandLine(kHardwareToolTimeout, platform::macPath("/usr/bin/sw_vers"), {option});
}

}  // namespace

OJson toJson(const hardwareSnapshot& s) {
  OJson out = OJson::object();
  auto optional = [&out](const char* name, const std::string& value) {
    if (!value.empty()) out[name] = value;
  };
  out["platform"] = s.Platform;
  out["platform_label"] = s.PlatformLabel;
  optional("os_version", s.OSVersion);
  out["device_class"] = s.DeviceClass;
  optional("manufacturer", s.Manufacturer);
  optional("model", s.Model);
  optional("cpu", s.CPU);
  out["arch"] = s.Arch;
  optional("hostname", s.Hostname);
  optional("hardware_fingerprint", s.HardwareFingerprint);
  return out;
}

std::string firstOutputLine(std::string_view output) {
  return std::string(trimSpace(output.substr(0, output.find('\n'))));
}

std::string firstCommandLine(std::chrono::milliseconds timeout, std::string_view tool,
                             const std::vector<std::string>& args) {
  CommandResult run = command(timeout, tool, args);
  if (!run.ok()) return {};
  return firstOutputLine(run.output);
}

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

std::string darwinPlatformUUID() {
  CommandResult run = command(kIoregTimeout, platform::macPath("/usr/sbin/ioreg"),
                              {"-rd1", "-c", "IOPlatformExpertDevice"});
  if (!run.ok()) return {};
  return platformUUIDFromIoreg(run.output);
}

std::string osVersionText(std::string_view productVersion, std::string_view buildVersion) {
  std::string text(trimSpace("macOS " + std::string(productVersion)));
  if (!buildVersion.empty()) text += " (" + std::string(buildVersion) + ")";
  return std::string(trimSpace(text));
}

std::string hardwareFingerprint(std::string_view platformUUID) {
  std::string_view uuid = trimSpace(platformUUID);
  if (uuid.empty()) return {};
  return hexLower(sha256::digest(std::string(kFingerprintLabel) + toLowerAscii(uuid)));
}

hardwareSnapshot sanitizeHardware(hardwareSnapshot s) {
  s.Platform = clipText(s.Platform, 32);
  s.PlatformLabel = clipText(s.PlatformLabel, 48);
  s.OSVersion = clipText(s.OSVersion, 120);
  s.DeviceClass = clipText(s.DeviceClass, 48);
  s.Manufacturer = clipText(s.Manufacturer, 80);
  s.Model = clipText(s.Model, 120);
  s.CPU = clipText(s.CPU, 160);
  s.Arch = clipText(s.Arch, 32);
  s.Hostname = clipText(s.Hostname, 190);
  std::string fingerprint = toLowerAscii(trimSpace(s.HardwareFingerprint));
  s.HardwareFingerprint = codePoints(fingerprint) == 64 ? fingerprint : std::string();
  return s;
}

hardwareSnapshot collectHardware() {
  hardwareSnapshot s;
  s.Platform = "darwin";
  s.DeviceClass = "Ordinateur";
  s.Arch = std::string(buildArch());
  s.PlatformLabel = "macOS";
  s.Hostname = systemHostName();
  const std::string uuid = darwinPlatformUUID();
  s.Manufacturer = "Apple";
  s.Model = sysctlValue("hw.model");
  s.CPU = sysctlValue("machdep.cpu.brand_string");
  if (s.CPU.empty()) s.CPU = sysctlValue("hw.machine");
  const std::string product = swVers("-productVersion");
  const std::string build = swVers("-buildVersion");
  s.OSVersion = osVersionText(product, build);
  s.HardwareFingerprint = hardwareFingerprint(uuid);
  return sanitizeHardware(std::move(s));
}

hardwareSnapshot hardwareInfo() {
  static std::once_flag once;
  static hardwareSnapshot snapshot;
  std::call_once(once, [] { snapshot = collectHardware(); });
  return snapshot;
}

}  // namespace zanto
