#include "platform/hardware_description.h"

namespace zanto {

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

}  // namespace zanto
