#pragma once
// This machine's description from the files a Linux system keeps: the
// firmware's DMI table (/sys/class/dmi/id), /etc/machine-id, /proc/cpuinfo
// and /etc/os-release.
#include <string>
#include <string_view>

#include "platform/hardware_description.h"

namespace zanto::platform::freedesktop {

// Parsers over the files' text.
// PRETTY_NAME, else NAME and VERSION_ID, unquoted; empty when neither.
std::string osReleaseName(std::string_view osRelease);
// The first "model name" (x86), else "Hardware" or "cpu model"; empty when none.
std::string cpuModelName(std::string_view cpuinfo);
// A DMI value, empty when the firmware left one of its placeholders.
std::string dmiValue(std::string_view raw);

// Reads the files under `root` ("" for the system's own).
HardwareFacts collectLinuxHardware(const std::string& root);

class LinuxHardware final : public HardwareDescription {
 public:
  HardwareFacts collect() override { return collectLinuxHardware({}); }
};

}  // namespace zanto::platform::freedesktop
