/*
 * Turns the platform's raw hardware facts into a bounded snapshot: collect, add a hashed machine
 * identifier, clip, then cache for the process.
 */
#include "desktop/hardware.h"

#include <mutex>

#include "core/text.h"
#include "core/util.h"
#include "platform/ports.h"
#include "portable_key/sha256.h"

namespace zanto {
namespace {

// Names the fingerprint scheme and its version; the platform follows.
constexpr std::string_view kFingerprintScheme = "zanto-sorvane-hwfp-v1-";

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    // An undecodable byte with length 0 counts as one character, so the loop still advances.
    std::size_t len = decodeUtf8(text.substr(i)).second;
    i += len == 0 ? 1 : len;
  }
  return n;
}

}  // namespace

std::string hardwareFingerprint(std::string_view machineID, std::string_view platform) {
  std::string_view id = trimSpace(machineID);
  // Without this, all machines lacking an identifier would share one fingerprint.
  if (id.empty()) return {};
  // Identifier " AB-1 " on darwin is hashed as "zanto-sorvane-hwfp-v1-darwin|ab-1"; changing any
  // part changes the fingerprint.
  const std::string label = std::string(kFingerprintScheme) + std::string(platform) + "|";
  return hexLower(sha256::digest(label + toLowerAscii(id)));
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
  platform::HardwareFacts facts = platform::hardware().collect();
  hardwareSnapshot s = std::move(facts.description);
  // Uses the platform name as collected, before sanitizeHardware clips it.
  s.HardwareFingerprint = hardwareFingerprint(facts.machineID, s.Platform);
  return sanitizeHardware(std::move(s));
}

hardwareSnapshot hardwareInfo() {
  static std::once_flag once;
  static hardwareSnapshot snapshot;
  // If the build throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { snapshot = collectHardware(); });
  return snapshot;
}

}  // namespace zanto
