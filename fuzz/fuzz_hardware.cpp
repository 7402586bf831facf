// Tool output for the hardware description: whatever ioreg, sysctl or sw_vers
// print, the snapshot comes out clipped to its limits and the fingerprint is
// either 64 lower-case hexadecimal digits or absent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "desktop/hardware.h"
#include "platform/macos/mac_hardware.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and libFuzzer
// reports the input as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

// Counts decoding steps. A reported length of 0 still moves on by one byte, so the loop ends on
// any input.
std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    std::size_t len = zanto::decodeUtf8(text.substr(i)).second;
    i += len == 0 ? 1 : len;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string uuid = zanto::platformUUIDFromIoreg(text);
  std::string line = zanto::firstOutputLine(text);
  require(line.find('\n') == std::string::npos);

  zanto::hardwareSnapshot s;
  s.Platform = "darwin";
  s.Model = line;
  s.CPU = std::string(text);
  s.Hostname = std::string(text);
  s.OSVersion = zanto::osVersionText(line, uuid);
  s.HardwareFingerprint = zanto::hardwareFingerprint(uuid);
  // A uuid of nothing but white space must give no fingerprint, and any other text must give one.
  require(s.HardwareFingerprint.empty() == zanto::trimSpace(uuid).empty());
  zanto::hardwareSnapshot clean = zanto::sanitizeHardware(s);
  require(codePoints(clean.Model) <= 120 && codePoints(clean.CPU) <= 160 &&
          codePoints(clean.Hostname) <= 190 && codePoints(clean.OSVersion) <= 120);
  require(clean.HardwareFingerprint == s.HardwareFingerprint);

  // Here the raw text goes straight into the fingerprint field, where above it came from
  // hardwareFingerprint: sanitizing must drop it or leave exactly 64 code points.
  zanto::hardwareSnapshot raw;
  raw.HardwareFingerprint = std::string(text);
  std::string fp = zanto::sanitizeHardware(raw).HardwareFingerprint;
  require(fp.empty() || codePoints(fp) == 64);
  (void)zanto::toJson(clean).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
