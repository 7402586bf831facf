#pragma once
// Erasing an external disk on macOS into one exFAT volume "ZAVORIVA" on a
// GPT map with diskutil, with a fallback for disks that macOS keeps busy.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/removable_drives.h"

namespace zanto {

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

FormatResult formatMacDrive(const drive& d, const Timeouts& timeouts);
Result<std::string> lastDataPartition(std::string_view diskId, const Timeouts& timeouts);

}  // namespace diskformat

}  // namespace zanto
