#pragma once
// External physical disks and the mounted volumes that may carry key files,
// as the platform finds them. Nothing is cached: every call asks again.
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/removable_drives.h"

namespace zanto {

// id, name, serial (left out when empty), size, size_human, mount (left out
// when empty).
OJson toJson(const drive& d);

// The external physical disks, in the system's order. Fails only when the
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

}  // namespace zanto
