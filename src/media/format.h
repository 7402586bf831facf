#pragma once
// Erasing an external disk into one exFAT volume "ZAVORIVA" on a GPT map,
// with a fallback for disks that macOS keeps busy.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/error.h"
#include "media/drives.h"

namespace zanto {

inline constexpr std::int64_t kFormatMinBytes = 64000000;
inline constexpr std::int64_t kFormatMaxBytes = 4000000000000;

// What diskutil printed, and the error when the format failed: callers log
// or show the output in both cases.
struct FormatResult {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Applies the size limits (before anything runs), then formatMacDrive.
FormatResult formatDrive(const drive& d);

FormatResult formatMacDrive(const drive& d);

// The last partition that "diskutil list <diskId>" shows (diskNsM, without
// /dev/): with a GPT map, the data partition.
Result<std::string> macLastDataPartition(std::string_view diskId);

namespace diskformat {

// Time-outs of each run and the pause before the fallback; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds unmountDisk{20000};
  std::chrono::milliseconds eraseDisk{120000};
  std::chrono::milliseconds list{12000};
  std::chrono::milliseconds unmount{12000};
  std::chrono::milliseconds eraseVolume{120000};
  std::chrono::milliseconds mount{15000};
  std::chrono::milliseconds fallbackPause{900};
};

FormatResult formatDrive(const drive& d, const Timeouts& timeouts);
FormatResult formatMacDrive(const drive& d, const Timeouts& timeouts);
Result<std::string> lastDataPartition(std::string_view diskId, const Timeouts& timeouts);

}  // namespace diskformat

}  // namespace zanto
