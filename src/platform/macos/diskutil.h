#pragma once
// Removable drives on macOS: external physical disks and the mounted volumes
// that may carry key files, both found through diskutil, and their erasing.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/mount_list.h"
#include "platform/removable_drives.h"

namespace zanto {

using DiskInfo = std::map<std::string, std::string>;

// "diskutil info <target>" (a device path or a mount path) as field name ->
// value, both trimmed.
Result<DiskInfo> diskutilInfo(std::string_view target);

// Parsing of diskutil's text output, for the functions above and for the
// formatting steps.
namespace diskutil {

// One disk of "diskutil list": its device path and its partitions' device
// paths, in listing order.
struct listedDisk {
  std::string ID;
  std::vector<std::string> Partitions;
};

// The line patterns, matched by hand rather than with std::regex, whose
// recursive matcher overflows the stack on very long lines:
//   disk header     ^/dev/(disk[0-9]+) \(external, physical\):   (on the trimmed line)
//   partition line  ^\s*[0-9]+:.*\s+(disk[0-9]+s[0-9]+)\s*$
//   size in bytes   \(([0-9]+) Bytes\)
// Each returns the captured text.
std::optional<std::string> matchDiskHeader(std::string_view line);
std::optional<std::string> matchPartitionLine(std::string_view line);
std::optional<std::string> matchSizeBytes(std::string_view value);

// Disks under an "(external, physical)" header, with their partitions.
std::vector<listedDisk> parseExternalList(std::string_view output);

// Every partition name (diskNsM, without /dev/) of a listing, in order.
std::vector<std::string> parsePartitionNames(std::string_view output);

inline constexpr std::string_view kMountPointField = "Mount Point";

// Field lines "Name:   value"; a field met twice keeps the later value.
// Values are trimmed, except the mount point, which keeps its exact bytes
// (only the tool's padding is dropped) and takes in the lines that a line
// feed in a volume name broke off.
DiskInfo parseInfo(std::string_view output);

// The byte count of a "Disk Size" value; 0 when it carries none.
std::int64_t parseDiskSize(std::string_view diskSize);

// The field's value, empty when missing.
std::string field(const DiskInfo& info, const std::string& name);

// The whole disk of a volume found under /Volumes when it is an external
// medium of an accepted protocol ("Part of Whole" with /dev/ in front, or
// "Device Node"); nothing otherwise.
std::optional<std::string> externalVolumeDrive(const DiskInfo& info);

using ::zanto::MountList;

// Time-outs of the runs; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds info{8000};
  std::chrono::milliseconds list{10000};
};

Result<DiskInfo> info(std::string_view target, const Timeouts& timeouts);
Result<std::vector<drive>> listDrives(const Timeouts& timeouts);
// `volumes` is the Mac's /Volumes, where every volume is mounted.
std::vector<scanMount> scanMounts(const Timeouts& timeouts, const std::string& volumes);
// The drive's mount is, right now, the mount point of one of its volumes.
Status checkMount(const drive& d, const Timeouts& timeouts);
// The volumes of a disk (diskutil list of the disk, then info of each
// partition, or of the whole disk when it has none).
Result<std::vector<diskVolume>> diskVolumes(const drive& d, const Timeouts& timeouts);
// One partition's or disk's info as a volume: nothing for an EFI partition
// or a whole disk without a file system.
std::optional<diskVolume> volumeOf(std::string_view id, const DiskInfo& info);
// With a listing already made (none when it failed): only /Volumes is walked.
std::vector<scanMount> scanMounts(const Timeouts& timeouts, const std::string& volumes,
                                  const std::optional<std::vector<drive>>& listed);

}  // namespace diskutil

}  // namespace zanto
