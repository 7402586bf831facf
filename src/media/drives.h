#pragma once
// External physical disks and the mounted volumes that may carry key files,
// both found through diskutil. Nothing is cached: every call asks again.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.h"
#include "agent/json.h"

namespace zanto {

// One external physical disk.
struct drive {
  std::string ID;      // /dev/diskN
  std::string Name;    // media name, or diskN when the disk has none
  std::string Serial;  // the whole disk's "Disk / Partition UUID"; may be empty
  std::int64_t Size = 0;
  std::string SizeHuman;
  std::string Mount;  // first mounted partition; empty when none is
};

// id, name, serial (left out when empty), size, size_human, mount (left out
// when empty).
OJson toJson(const drive& d);

// One mounted volume to search for keys, with the whole disk that holds it.
struct scanMount {
  std::string DriveID;
  std::string Mount;  // cleaned lexically; unique within one list
};

using DiskInfo = std::map<std::string, std::string>;

// "diskutil info <target>" (a device path or a mount path) as field name ->
// value, both trimmed.
Result<DiskInfo> diskutilInfo(std::string_view target);

// The external physical disks, in diskutil's order. Fails only when the
// listing itself fails; a disk whose details cannot be read is left out.
Result<std::vector<drive>> listMacDrives();

// The listed drive whose ID equals id exactly.
Result<drive> findDrive(std::string_view id);

// Success when the drive's mount is, right now, the mount point of one of
// that drive's volumes (asked of diskutil for the folder itself), so nothing
// is written onto another medium that took a similar name.
Status checkDriveMount(const drive& d);

// The listed drives' mounts first, then the external volumes found under
// /Volumes, in name order. Never fails; at worst the list is empty.
std::vector<scanMount> portableScanMounts();
// The same from a listing already made (none when it failed), so that one
// report can list the drives once for both its drives and its keys.
std::vector<scanMount> portableScanMounts(const std::optional<std::vector<drive>>& listed);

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

// A scan list under construction: a mount path is trimmed, dropped when
// empty, cleaned lexically and dropped when already taken.
class MountList {
 public:
  void add(std::string_view driveID, std::string_view mount);
  std::vector<scanMount> take() { return std::move(list_); }

 private:
  std::set<std::string> taken_;
  std::vector<scanMount> list_;
};

// Time-outs of the runs; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds info{8000};
  std::chrono::milliseconds list{10000};
};

Result<DiskInfo> info(std::string_view target, const Timeouts& timeouts);
Result<std::vector<drive>> listDrives(const Timeouts& timeouts);
std::vector<scanMount> scanMounts(const Timeouts& timeouts);
// With a listing already made (none when it failed): only /Volumes is walked.
std::vector<scanMount> scanMounts(const Timeouts& timeouts,
                                  const std::optional<std::vector<drive>>& listed);

}  // namespace diskutil

}  // namespace zanto
