// What a disk holds, volume by volume, as diskutil tells it: asked before an
// erase that nobody at the desk chose.
#include "core/command.h"
#include "core/parallel.h"
#include "core/text.h"
#include "platform/macos/diskutil.h"

namespace zanto::diskutil {

std::optional<diskVolume> volumeOf(std::string_view id, const DiskInfo& info) {
  if (equalFold(trimSpace(field(info, "Partition Type")), "EFI")) return std::nullopt;
  diskVolume v{std::string(id), {}, true};
  const std::string mount = field(info, std::string(kMountPointField));
  if (!trimSpace(mount).empty() && !equalFold(trimSpace(mount), "Not mounted")) {
    v.Mount = mount;
    return v;
  }
  if (field(info, "Whole") == "Yes") {
    // A disk without a partition map holds something only where it carries
    // a file system of its own.
    const std::string fs(trimSpace(field(info, "File System Personality")));
    const std::string bare(trimSpace(field(info, "File System")));
    if (fs.empty() && (bare.empty() || equalFold(bare, "None"))) return std::nullopt;
  }
  // A partition that is not mounted cannot be read here, whatever it holds.
  return v;
}

Result<std::vector<diskVolume>> diskVolumes(const drive& d, const Timeouts& timeouts) {
  CommandResult r = command(timeouts.list, "diskutil", {"list", d.ID});
  if (!r.ok()) return fail(r.outcome.error());
  std::vector<std::string> targets;
  for (auto& name : parsePartitionNames(r.output)) targets.push_back("/dev/" + name);
  if (targets.empty()) targets.push_back(d.ID);
  auto infos = parallelMap<Result<DiskInfo>>(
      targets.size(), [&](std::size_t i) { return info(targets[i], timeouts); });
  std::vector<diskVolume> volumes;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!infos[i]) return fail(infos[i].error());
    if (auto v = volumeOf(targets[i], *infos[i])) volumes.push_back(std::move(*v));
  }
  return volumes;
}

}  // namespace zanto::diskutil
