#include "platform/macos/diskutil.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/command.h"
#include "core/parallel.h"
#include "core/text.h"
#include "core/util.h"

namespace zanto {
namespace {

// White space as the patterns' \s: blank, tab, line feed, vertical tab,
// form feed, carriage return.
bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the run of digits at the start of s.
std::size_t digitsAt(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return n;
}

std::string lowerTrimmed(const DiskInfo& info, const std::string& name) {
  return toLowerAscii(trimSpace(diskutil::field(info, name)));
}

// One listed disk turned into a drive, or nothing when it does not qualify.
std::optional<drive> examineDisk(const diskutil::listedDisk& disk,
                                 const diskutil::Timeouts& timeouts) {
  auto info = diskutil::info(disk.ID, timeouts);
  if (!info) return std::nullopt;
  // Only an explicit "yes" rules a disk out; a missing field reads as empty and passes.
  if (containsText(lowerTrimmed(*info, "Internal"), "yes")) return std::nullopt;

  drive d;
  d.ID = disk.ID;
  d.Size = diskutil::parseDiskSize(diskutil::field(*info, "Disk Size"));
  d.Name = diskutil::field(*info, "Device / Media Name");
  // Without a media name the drive is called after its device, so /dev/disk4 becomes "disk4".
  if (d.Name.empty()) d.Name = baseName(disk.ID);
  // The first partition with a mount point decides d.Mount. One whose info run fails is skipped,
  // and a drive with nothing mounted is still returned, with an empty mount.
  for (const auto& part : disk.Partitions) {
    auto partInfo = diskutil::info(part, timeouts);
    if (!partInfo) continue;
    std::string mount = diskutil::field(*partInfo, std::string(diskutil::kMountPointField));
    if (!mount.empty() && !equalFold(trimSpace(mount), "Not mounted")) {
      d.Mount = mount;
      break;
    }
  }
  // parseDiskSize gives 0 for a missing or unreadable size, so such a disk is dropped here.
  if (d.Size <= 0) return std::nullopt;
  d.Serial = diskutil::field(*info, "Disk / Partition UUID");
  d.SizeHuman = humanSize(d.Size);
  return d;
}

}  // namespace

namespace diskutil {

// One sign of being external is enough: "Internal" saying no, or "Device Location" saying
// external. A missing protocol is accepted, but one that is present must contain one of the listed
// names.
std::optional<std::string> externalVolumeDrive(const DiskInfo& info) {
  std::string internal = lowerTrimmed(info, "Internal");
  std::string location = lowerTrimmed(info, "Device Location");
  std::string protocol = lowerTrimmed(info, "Protocol");
  bool external = internal == "no" || location == "external";
  bool acceptable = protocol.empty() || containsText(protocol, "usb") ||
                    containsText(protocol, "secure digital") || containsText(protocol, "sd") ||
                    containsText(protocol, "thunderbolt");
  if (!external || !acceptable) return std::nullopt;
  std::string whole(trimSpace(diskutil::field(info, "Part of Whole")));
  if (whole.empty()) return std::string(trimSpace(diskutil::field(info, "Device Node")));
  // The result has to take the form of drive::ID, so "disk4" becomes "/dev/disk4".
  if (!startsWith(whole, "/dev/")) whole = "/dev/" + whole;
  return whole;
}

std::optional<std::string> matchDiskHeader(std::string_view line) {
  constexpr std::string_view prefix = "/dev/disk", suffix = " (external, physical):";
  if (!startsWith(line, prefix)) return std::nullopt;
  std::size_t digits = digitsAt(line.substr(prefix.size()));
  if (digits == 0 || !startsWith(line.substr(prefix.size() + digits), suffix)) return std::nullopt;
  // Cuts off "/dev/" and the suffix. With "/dev/disk12" the prefix has 9 characters and there are
  // 2 digits, so 9 - 5 + 2 = 6 characters from position 5 give "disk12".
  return std::string(line.substr(5, prefix.size() - 5 + digits));
}

// Checks the leading number and colon from the left, then reads the device name from the right
// end, since a volume name in between may hold digits, colons or blanks. In "2: DATA KEYS 31.9 GB
// disk4s2" the backward steps take "2", "s", "4" and "disk", then require a blank before them.
std::optional<std::string> matchPartitionLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isPatternSpace(line[i])) ++i;
  std::size_t digits = digitsAt(line.substr(i));
  if (digits == 0 || i + digits >= line.size() || line[i + digits] != ':') return std::nullopt;
  std::string_view rest = line.substr(i + digits + 1);
  std::size_t end = rest.size();
  while (end > 0 && isPatternSpace(rest[end - 1])) --end;
  // The name ends the line: disk, digits, s, digits.
  std::size_t start = end;
  while (start > 0 && isDigit(rest[start - 1])) --start;
  if (start == end || start == 0 || rest[start - 1] != 's') return std::nullopt;
  // Steps onto the "s" and remembers it. If the next loop does not move, there is no disk number,
  // as in "disks2", and the line is refused.
  std::size_t sAt = --start;
  while (start > 0 && isDigit(rest[start - 1])) --start;
  if (start == sAt || start < 4 || rest.substr(start - 4, 4) != "disk") return std::nullopt;
  start -= 4;
  // Blanks before it, and before those anything but a line break.
  if (start == 0 || !isPatternSpace(rest[start - 1])) return std::nullopt;
  // The pattern's blanks may include line breaks but its dot may not, so the last run of blanks is
  // skipped before looking for a break.
  std::size_t before = start;
  while (before > 0 && isPatternSpace(rest[before - 1])) --before;
  if (rest.substr(0, before).find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(start, end - start));
}

std::optional<std::string> matchSizeBytes(std::string_view value) {
  // Goes on to the next parenthesis when one does not fit: "(x) (512 Bytes)" gives "512". The
  // digits stay text, so a number of any length passes here and parseDiskSize deals with overflow.
  for (std::size_t open = value.find('('); open != std::string_view::npos;
       open = value.find('(', open + 1)) {
    std::size_t digits = digitsAt(value.substr(open + 1));
    if (digits > 0 && startsWith(value.substr(open + 1 + digits), " Bytes)"))
      return std::string(value.substr(open + 1, digits));
  }
  return std::nullopt;
}

namespace {

// Every field line of diskutil starts with blanks; a line that does not
// continues the mount point before it (a volume name with a line feed).
bool continuesValue(std::string_view line) {
  return !line.empty() && line.front() != ' ' && line.front() != '\t';
}

// The listing's lines, with a partition line that a volume name broke (a
// line feed in the name) joined again, its breaks made blanks.
std::vector<std::string> listingLines(std::string_view output) {
  std::vector<std::string> lines;
  auto raw = splitLines(output);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string line(raw[i]);
    // On a line of blanks alone the search finds nothing, lead takes the whole line and rest is
    // empty, so no joining starts.
    std::string_view lead = raw[i].substr(0, raw[i].find_first_not_of(" \t"));
    std::string_view rest = raw[i].substr(lead.size());
    // Only a line opening with a number and a colon may take in what follows. Joining ends as soon
    // as the line matches, after eight added lines, or at an empty or indented line. "2: DATA MY"
    // followed by "KEYS 8 GB disk4s2" becomes one line that yields disk4s2.
    const bool opensPartition =
        digitsAt(rest) > 0 && rest.size() > digitsAt(rest) && rest[digitsAt(rest)] == ':';
    // Every row of the listing starts with blanks; the rest of a broken name
    // starts wherever the name went on.
    for (int joined = 0; opensPartition && !matchPartitionLine(line) && joined < 8 &&
                         i + 1 < raw.size() && continuesValue(raw[i + 1]);
         ++joined)
      line += " " + std::string(raw[++i]);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::vector<listedDisk> parseExternalList(std::string_view output) {
  std::vector<listedDisk> disks;
  for (const auto& line : listingLines(output)) {
    if (auto disk = matchDiskHeader(trimSpace(line))) {
      disks.push_back(listedDisk{"/dev/" + *disk, {}});
    } else if (!disks.empty()) {
      // Partition lines ahead of the first accepted header belong to no disk and are ignored.
      if (auto part = matchPartitionLine(line)) disks.back().Partitions.push_back("/dev/" + *part);
    }
  }
  return disks;
}

std::vector<std::string> parsePartitionNames(std::string_view output) {
  std::vector<std::string> names;
  for (const auto& line : listingLines(output))
    if (auto part = matchPartitionLine(line)) names.push_back(std::move(*part));
  return names;
}

namespace {

// diskutil pads every value to this column.
constexpr std::size_t kValueColumn = 30;

// A mount point's exact bytes: the padding after the colon is dropped, the
// path's own blanks are kept (a volume may be named "KEYS ").
std::string exactValue(std::string_view line, std::size_t colon) {
  // With the colon at index 14, blanks are dropped from index 15 up to column 30, and a blank at
  // column 30 or later belongs to the path. One blank after the colon goes in any case, which
  // covers a field name that reaches past the column.
  std::size_t start = colon + 1;
  if (start < line.size() && line[start] == ' ') ++start;
  while (start < kValueColumn && start < line.size() && line[start] == ' ') ++start;
  std::string_view value = line.substr(std::min(start, line.size()));
  if (value.ends_with('\r')) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

DiskInfo parseInfo(std::string_view output) {
  DiskInfo info;
  // Points at the mount point's value inside info while its continuation lines may still follow.
  // Inserting into a std::map does not move its elements, so the pointer stays valid.
  std::string* exact = nullptr;
  for (auto line : splitLines(output)) {
    if (exact && continuesValue(line)) {
      *exact += "\n";
      *exact += line;
      continue;
    }
    // A field line or an empty line closes the mount point, so a later unindented line is not
    // added to it.
    exact = nullptr;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(trimSpace(line.substr(0, colon)));
    if (name == kMountPointField) {
      std::string& value = info[name] = exactValue(line, colon);
      // A value of blanks alone means there is no path; emptying it lets examineDisk's empty test
      // work.
      if (trimSpace(value).empty()) value.clear();
      exact = &value;
      continue;
    }
    info[name] = std::string(trimSpace(line.substr(colon + 1)));
  }
  if (auto it = info.find(std::string(kMountPointField)); it != info.end())
    while (it->second.ends_with('\n')) it->second.pop_back();
  return info;
}

std::int64_t parseDiskSize(std::string_view diskSize) {
  auto bytes = matchSizeBytes(diskSize);
  if (!bytes) return 0;
  std::int64_t value = 0;
  const std::string& digits = *bytes;
  // The whole string must convert. 9223372036854775808, one above the largest 64-bit value, fails
  // as out of range and gives 0, just as a missing size does.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::string field(const DiskInfo& info, const std::string& name) {
  auto it = info.find(name);
  return it == info.end() ? std::string() : it->second;
}

Result<DiskInfo> info(std::string_view target, const Timeouts& timeouts) {
  CommandResult r = command(timeouts.info, "diskutil", {"info", std::string(target)});
  if (!r.ok()) return fail(r.outcome.error());
  return parseInfo(r.output);
}

Result<std::vector<drive>> listDrives(const Timeouts& timeouts) {
  CommandResult r = command(timeouts.list, "diskutil", {"list", "external", "physical"});
  if (!r.ok()) return fail(r.outcome.error());
  std::vector<listedDisk> disks = parseExternalList(r.output);
  auto examined = parallelMap<std::optional<drive>>(
      disks.size(), [&](std::size_t i) { return examineDisk(disks[i], timeouts); });
  std::vector<drive> drives;
  for (auto& d : examined)
    if (d) drives.push_back(std::move(*d));
  return drives;
}

namespace {

// The entries under /Volumes (links left out), in name order, each with the
// disk that holds it when it is an external volume.
struct VolumeWalk {
  std::vector<std::string> entries;
  std::vector<std::optional<std::string>> disks;
};

VolumeWalk walkVolumes(const std::string& volumes, const Timeouts& timeouts) {
  VolumeWalk walk;
  std::error_code ec;
  std::filesystem::directory_iterator it(volumes, ec);
  // A folder that cannot be opened gives an empty walk, not an error, so the mounts from the disk
  // listing still count.
  if (ec) return walk;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    struct stat st {};
    // The start-up volume appears here as a link to "/".
    if (::lstat(joinPath(volumes, name).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    walk.entries.push_back(std::move(name));
  }
  // Sorting has to come before the parallel step: disks[i] describes entries[i], and moving
  // entries afterwards would pair volumes with the wrong disks.
  std::sort(walk.entries.begin(), walk.entries.end());
  walk.disks = parallelMap<std::optional<std::string>>(
      walk.entries.size(), [&](std::size_t i) -> std::optional<std::string> {
        auto volumeInfo = info(joinPath(volumes, walk.entries[i]), timeouts);
        // A volume whose info run fails keeps its place with an empty result, which assembleMounts
        // passes over.
        if (!volumeInfo) return std::nullopt;
        return externalVolumeDrive(*volumeInfo);
      });
  return walk;
}

std::vector<scanMount> assembleMounts(const std::string& volumes,
                                      const std::optional<std::vector<drive>>& listed,
                                      const VolumeWalk& walk) {
  // Drives from the listing go in first, then the walked volumes in name order. A volume found by
  // both routes is added twice under the same disk path, which is why both use the /dev/ form.
  MountList mounts;
  if (listed)
    for (const auto& d : *listed) mounts.add(d.ID, d.Mount);
  for (std::size_t i = 0; i < walk.disks.size(); ++i)
    if (walk.disks[i]) mounts.add(*walk.disks[i], joinPath(volumes, walk.entries[i]));
  return mounts.take();
}

}  // namespace

std::vector<scanMount> scanMounts(const Timeouts& timeouts, const std::string& volumes) {
  std::optional<std::vector<drive>> listed;
  VolumeWalk walk;
  // The disk listing and the walk of /Volumes do not depend on each other.
  parallelMap<bool>(2, [&](std::size_t job) {
    if (job == 0) {
      if (auto drives = listDrives(timeouts)) listed = std::move(*drives);
    } else {
      walk = walkVolumes(volumes, timeouts);
    }
    return true;
  });
  return assembleMounts(volumes, listed, walk);
}

std::vector<scanMount> scanMounts(const Timeouts& timeouts, const std::string& volumes,
                                  const std::optional<std::vector<drive>>& listed) {
  return assembleMounts(volumes, listed, walkVolumes(volumes, timeouts));
}

}  // namespace diskutil

Result<DiskInfo> diskutilInfo(std::string_view target) {
  return diskutil::info(target, diskutil::Timeouts{});
}

namespace diskutil {

// Asks diskutil afresh about d.Mount and requires two matches: the reported mount point equals
// d.Mount byte for byte, and its whole disk equals d.ID. This catches a path that another disk has
// taken over since the drive was listed. A failed info run gives the same error as a mismatch.
Status checkMount(const drive& d, const Timeouts& timeouts) {
  static constexpr std::string_view kElsewhere =
      "mounted volume does not belong to the chosen drive";
  auto volume = info(d.Mount, timeouts);
  if (!volume) return fail(std::string(kElsewhere));
  std::string whole(trimSpace(field(*volume, "Part of Whole")));
  if (!whole.empty() && !startsWith(whole, "/dev/")) whole = "/dev/" + whole;
  if (field(*volume, std::string(kMountPointField)) != d.Mount || whole != d.ID)
    return fail(std::string(kElsewhere));
  return {};
}

}  // namespace diskutil

}  // namespace zanto
