#pragma once
// Port: what this machine is, as the server and the dashboard show it.
#include <string>

#include "core/json.h"

namespace zanto {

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

namespace platform {

// What the system tells, before clipping: the description without its
// fingerprint, and the stable machine identifier the fingerprint is derived
// from (empty when the system has none).
struct HardwareFacts {
  hardwareSnapshot description;
  std::string machineID;
};

class HardwareDescription {
 public:
  virtual ~HardwareDescription() = default;
  virtual HardwareFacts collect() = 0;
};

}  // namespace platform
}  // namespace zanto
