#include "platform/linux/linux_hardware.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "core/text.h"
#include "os/os.h"

namespace zanto::platform::freedesktop {
namespace {

// Small system files only: a few kilobytes at most are read.
std::string readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Files under /proc report a size of zero, so a fixed buffer is filled and then cut to the count
  // really read. Text beyond 64 KiB is dropped.
  std::string out(64 * 1024, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// A value of os-release: shell-like quoting with backslash escapes.
std::string unquote(std::string_view value) {
  value = trimSpace(value);
  // Quotes come off only as a matching pair; a lone quote character or an unclosed value is
  // returned as it stands.
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
      value.back() != value.front())
    return std::string(value);
  const char quote = value.front();
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Escapes count inside double quotes alone, as in a shell. A backslash with nothing after it
    // is kept.
    if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

std::string systemHostName() {
  // The array is zeroed and its last byte held back, so a name that fills it still ends with a
  // NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string osReleaseName(std::string_view osRelease) {
  std::string pretty, name, version;
  for (auto line : splitLines(osRelease)) {
    // Splitting at the first sign lets a value contain "=" itself. When a key is repeated, the
    // last line wins.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string value = unquote(line.substr(eq + 1));
    if (key == "PRETTY_NAME")
      pretty = value;
    else if (key == "NAME")
      name = value;
    else if (key == "VERSION_ID")
      version = value;
  }
  if (!trimSpace(pretty).empty()) return std::string(trimSpace(pretty));
  // The outer trim removes the joining space when one part is missing: "Debian" and "12" give
  // "Debian 12", "Debian" alone stays "Debian".
  return std::string(trimSpace(name + " " + version));
}

std::string cpuModelName(std::string_view cpuinfo) {
  std::string fallback;
  for (auto line : splitLines(cpuinfo)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, colon));
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (value.empty()) continue;
    // The file repeats its block for each processor, so the first match ends the scan. A fallback
    // found earlier does not stop it.
    if (key == "model name") return std::string(value);
    if (fallback.empty() && (key == "Hardware" || key == "cpu model")) fallback = value;
  }
  return fallback;
}

std::string dmiValue(std::string_view raw) {
  std::string value(trimSpace(raw));
  static constexpr std::array<std::string_view, 8> kPlaceholders = {"to be filled by o.e.m.",
                                                                    "default string",
                                                                    "system manufacturer",
                                                                    "system product name",
                                                                    "not specified",
                                                                    "not applicable",
                                                                    "none",
                                                                    "o.e.m."};
  // Lower case is for the comparison only, which takes the whole value: "Default String" gives
  // empty text, while a longer name containing "none" is kept.
  const std::string lower = toLowerAscii(value);
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end())
    return {};
  return value;
}

HardwareFacts collectLinuxHardware(const std::string& root) {
  hardwareSnapshot s;
  s.Platform = "linux";
  s.PlatformLabel = "Linux";
  s.DeviceClass = "Ordinateur";
  s.Arch = std::string(buildArch());
  s.Hostname = systemHostName();
  const std::string dmi = root + "/sys/class/dmi/id/";
  s.Manufacturer = dmiValue(readSmall(dmi + "sys_vendor"));
  s.Model = dmiValue(readSmall(dmi + "product_name"));
  s.CPU = cpuModelName(readSmall(root + "/proc/cpuinfo"));
  // Many ARM kernels give no model name; the machine type, such as "aarch64", then stands in for
  // it.
  if (s.CPU.empty()) {
    utsname u{};
    if (::uname(&u) == 0) s.CPU = u.machine;
  }
  std::string release = readSmall(root + "/etc/os-release");
  if (release.empty()) release = readSmall(root + "/usr/lib/os-release");
  s.OSVersion = osReleaseName(release);
  std::string id(trimSpace(readSmall(root + "/etc/machine-id")));
  if (id.empty()) id = trimSpace(readSmall(root + "/var/lib/dbus/machine-id"));
  return HardwareFacts{std::move(s), std::move(id)};
}

}  // namespace zanto::platform::freedesktop
