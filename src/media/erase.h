#pragma once
// Erasing an external disk into one exFAT volume "ZAVORIVA", after the size
// limits that every platform keeps.
#include <cstdint>

#include "core/error.h"
#include "platform/removable_drives.h"

namespace zanto {

inline constexpr std::int64_t kFormatMinBytes = 64000000;
inline constexpr std::int64_t kFormatMaxBytes = 4000000000000;

// The size limits alone: the refusal, before anything is asked or run.
Status checkFormatSize(const drive& d);

// Applies the size limits (before anything runs), then the platform's erase.
FormatResult formatDrive(const drive& d);

}  // namespace zanto
