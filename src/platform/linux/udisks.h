#pragma once
// Removable drives on Linux through udisks2 over the system D-Bus: the
// whole-disk block devices that a desktop file manager offers as removable,
// their mounted volumes, and their erasing into one exFAT volume "ZAVORIVA".
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/linux/glib_util.h"
#include "platform/removable_drives.h"

namespace zanto::platform::freedesktop {

// What udisks tells of one block device (the members read here).
struct UdisksBlock {
  std::string objectPath;
  std::string device;  // /dev/sdb, /dev/loop3, /dev/sdb1
  std::int64_t size = 0;
  bool hintSystem = true;
  bool hintIgnore = false;
  std::string drive = "/";  // the drive object, "/" when none (a loop device)
  std::string idType;
  std::string idLabel;
  bool isLoop = false;
  std::optional<std::uint32_t> setupByUID;  // a loop device's, when udisks set it up
  bool hasPartitionTable = false;
  bool isPartition = false;
  std::string partitionTable;  // the whole disk's object, for a partition
  std::uint32_t partitionNumber = 0;
  bool hasFilesystem = false;
  std::vector<std::string> mountPoints;  // exact bytes
};

struct UdisksDrive {
  std::string vendor;
  std::string model;
  std::string serial;
  std::string connectionBus;
  bool removable = false;
  bool mediaRemovable = false;
  bool optical = false;
  std::vector<std::string> mediaCompatibility;
};

struct UdisksObjects {
  std::vector<UdisksBlock> blocks;
  std::map<std::string, UdisksDrive> drives;  // by object path
  // The user the listing is for: the loop devices this user set up are
  // theirs, whatever udisks hints.
  std::optional<std::uint32_t> user;
};

// The reply of ObjectManager.GetManagedObjects, "(a{oa{sa{sv}}})".
UdisksObjects parseManagedObjects(GVariant* reply);
// The same reply in GVariant text form, as `gdbus call` prints it (the unit
// tests' fixtures are captured that way).
Result<UdisksObjects> parseManagedObjectsText(std::string_view text);

// One removable whole disk: its block device and its volumes (the disk
// itself when it carries a file system, then its partitions by number).
struct RemovableDisk {
  const UdisksBlock* disk = nullptr;
  std::vector<const UdisksBlock*> volumes;
};

// The whole disks a file manager offers as removable, by device name (sdb
// before sdc, loop2 before loop10): not a partition, not HintIgnore, not
// optical, with a size; a USB or removable drive, or a loop device without a
// drive; not HintSystem, unless it is a loop device that the user (not
// root) set up.
std::vector<RemovableDisk> removableDisks(const UdisksObjects& objects);

// The drive record of one removable disk: the vendor and model as name (the
// device's last element when the drive names none), the drive's serial, the
// first mount point of its volumes.
drive driveRecord(const UdisksObjects& objects, const RemovableDisk& disk);

std::vector<drive> listDrives(const UdisksObjects& objects);
// The listed drives' mounts first, then every other mount point of their
// volumes, each cleaned and once.
std::vector<scanMount> scanMounts(const UdisksObjects& objects, const std::vector<drive>& listed);
// The drive's mount is a mount point of one of its volumes.
bool mountBelongs(const UdisksObjects& objects, const drive& d);

// The volumes of the removable disk with this device path (udisks_volumes.cpp);
// nothing when no removable disk has it.
std::optional<std::vector<diskVolume>> diskVolumes(const UdisksObjects& objects,
                                                   std::string_view id);

// /dev/ and a kernel disk name: letters and digits, nothing else.
bool linuxDiskID(std::string_view id);

// Time-outs of each call; tests shorten them.
struct UdisksTimeouts {
  std::chrono::milliseconds list{10000};
  std::chrono::milliseconds unmount{20000};
  std::chrono::milliseconds erase{120000};
  std::chrono::milliseconds mount{15000};
};

class UdisksDrives final : public RemovableDrives {
 public:
  explicit UdisksDrives(UdisksTimeouts timeouts = {})
      : timeouts_(timeouts), bus_(G_BUS_TYPE_SYSTEM, "system D-Bus") {}
  Result<std::vector<drive>> list() override;
  std::vector<scanMount> scanMounts(const std::optional<std::vector<drive>>* listed) override;
  Status checkMount(const drive& d) override;
  Result<std::vector<diskVolume>> volumes(const drive& d) override;
  // Unmounts the disk's volumes, writes a new GPT partition table and one
  // exFAT partition "ZAVORIVA", then mounts it. Where the kernel does not
  // show the new partition (a kernel without partition support), the whole
  // disk becomes the exFAT volume instead, as udisks formats it. A disk that
  // the running system stands on (system_disks.h) is refused, and a volume
  // that a program still uses stops the erase before anything is written,
  // the disk left mounted.
  FormatResult erase(const drive& d) override;
  // udisks mounts nothing in /Volumes: a volume that a server names by its
  // Mac path is not mounted here.
  std::string macVolumesFolder() override { return "/Volumes"; }

 private:
  Result<UdisksObjects> fetch();
  UdisksTimeouts timeouts_;
  BusLink bus_;
};

}  // namespace zanto::platform::freedesktop
