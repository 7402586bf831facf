// What a disk holds, volume by volume, as udisks2 tells it: asked before an
// erase that nobody at the desk chose.
#include "platform/linux/udisks.h"

namespace zanto::platform::freedesktop {

std::optional<std::vector<diskVolume>> diskVolumes(const UdisksObjects& objects,
                                                   std::string_view id) {
  for (const auto& disk : removableDisks(objects)) {
    if (disk.disk->device != id) continue;
    std::vector<diskVolume> out;
    // Content of its own that is no file system (an encrypted disk).
    const UdisksBlock& whole = *disk.disk;
    if (!whole.hasFilesystem && !whole.hasPartitionTable && !whole.idType.empty())
      out.push_back(diskVolume{whole.device, {}, true});
    for (const UdisksBlock* volume : disk.volumes) {
      // The ones udisks hides (an EFI system partition) are the system's.
      if (volume->hintIgnore) continue;
      // A partition without a file system holds something only where udisks
      // names its content.
      diskVolume v{volume->device, {}, volume->hasFilesystem || !volume->idType.empty()};
      for (const auto& point : volume->mountPoints)
        if (v.Mount.empty() && !point.empty()) v.Mount = point;
      out.push_back(std::move(v));
    }
    return out;
  }
  return std::nullopt;
}

Result<std::vector<diskVolume>> UdisksDrives::volumes(const drive& d) {
  auto objects = fetch();
  if (!objects) return fail(objects.error());
  auto found = diskVolumes(*objects, d.ID);
  if (!found) return fail(ErrorKind::NotFound, "removable drive not found or no longer removable");
  return std::move(*found);
}

}  // namespace zanto::platform::freedesktop
