#pragma once
// Port: the removable drives the agent lists, searches and erases. Nothing
// is cached: every call asks the system again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zanto {

// One external physical disk.
struct drive {
  std::string ID;      // the whole disk's device path (/dev/diskN)
  std::string Name;    // media name, or the disk's name when it has none
  std::string Serial;  // may be empty
  std::int64_t Size = 0;
  std::string SizeHuman;
  std::string Mount;  // first mounted partition; empty when none is
};

// One mounted volume to search for keys, with the whole disk that holds it.
struct scanMount {
  std::string DriveID;
  std::string Mount;  // cleaned lexically; unique within one list
};

// One volume of a disk as the system sees it, before the disk is erased.
struct diskVolume {
  std::string ID;     // its device path (/dev/disk4s2, /dev/sdb1)
  std::string Mount;  // empty when it is not mounted
  // False when the system finds nothing on it: no file system and no other
  // known content (an encrypted volume, a volume group...).
  bool Content = true;
};

// What the erase printed beside its outcome: callers log or show the output
// in both cases.
struct FormatResult {
  std::string output;
  Status outcome;
  bool ok() const { return outcome.has_value(); }
};

namespace platform {

class RemovableDrives {
 public:
  virtual ~RemovableDrives() = default;
  // The external physical disks, in the system's order. Fails only when the
  // listing itself fails; a disk whose details cannot be read is left out.
  virtual Result<std::vector<drive>> list() = 0;
  // The mounted external volumes to search: the listed drives' mounts first
  // (from `listed` when a listing was already made, none when it failed),
  // then the other external volumes. Never fails; at worst the list is empty.
  virtual std::vector<scanMount> scanMounts(const std::optional<std::vector<drive>>* listed) = 0;
  // Success when the drive's mount is, right now, the mount point of one of
  // that drive's volumes, so nothing is written onto another medium that
  // took a similar name.
  virtual Status checkMount(const drive& d) = 0;
  // The disk's volumes: its partitions, or the disk itself when it carries
  // a file system without a partition map; the system's own (an EFI
  // partition) left out. Empty for a blank disk. Fails when they cannot be
  // listed.
  virtual Result<std::vector<diskVolume>> volumes(const drive& d) = 0;
  // Erases the whole disk into one exFAT volume named "ZAVORIVA". The size
  // limits are the caller's; the identifier is checked here, before anything
  // runs.
  virtual FormatResult erase(const drive& d) = 0;
  // Where this system has the volumes that a server names by their path on
  // a Mac (/Volumes/NAME), so that such a path can be checked and reached.
  virtual std::string macVolumesFolder() = 0;
};

}  // namespace platform
}  // namespace zanto
