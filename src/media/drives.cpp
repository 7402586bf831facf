#include "media/drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <system_error>

#include "agent/command.h"
#include "agent/text.h"
#include "agent/util.h"
#include "platform/paths.h"

namespace zanto {
namespace {

// Compiled once, at start-up.
const std::regex kDiskHeader(R"(^/dev/(disk[0-9]+) \(external, physical\):)");
const std::regex kPartitionLine(R"(^\s*[0-9]+:.*\s+(disk[0-9]+s[0-9]+)\s*$)");
const std::regex kSizeBytes(R"(\(([0-9]+) Bytes\))");

constexpr std::string_view kDriveGone = "removable drive not found or no longer removable";

// Runs job(i) for every index at once and returns the results in index
// order. The diskutil runs of one listing are independent, and a slow disk
// should not make the others wait.
template <class T>
std::vector<T> eachConcurrently(std::size_t count, const std::function<T(std::size_t)>& job) {
  std::vector<std::future<T>> pending;
  std::vector<T> results(count);
  std::vector<bool> inline_(count, false);
  pending.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      pending.push_back(std::async(std::launch::async, job, i));
    } catch (const std::system_error&) {
      // No thread to be had: this one runs on the caller's thread below.
      pending.emplace_back();
      inline_[i] = true;
    }
  }
  for (std::size_t i = 0; i < count; ++i) results[i] = inline_[i] ? job(i) : pending[i].get();
  return results;
}

std::string lowerTrimmed(const DiskInfo& info, const std::string& name) {
  return toLowerAscii(trimSpace(diskutil::field(info, name)));
}

// One listed disk turned into a drive, or nothing when it does not qualify.
std::optional<drive> examineDisk(const diskutil::listedDisk& disk,
                                 const diskutil::Timeouts& timeouts) {
  auto info = diskutil::info(disk.ID, timeouts);
  if (!info) return std::nullopt;
  if (containsText(lowerTrimmed(*info, "Internal"), "yes")) return std::nullopt;

  drive d;
  d.ID = disk.ID;
  d.Size = diskutil::parseDiskSize(diskutil::field(*info, "Disk Size"));
  d.Name = diskutil::field(*info, "Device / Media Name");
  if (d.Name.empty()) d.Name = baseName(disk.ID);
  for (const auto& part : disk.Partitions) {
    auto partInfo = diskutil::info(part, timeouts);
    if (!partInfo) continue;
    std::string mount(trimSpace(diskutil::field(*partInfo, "Mount Point")));
    if (!mount.empty() && !equalFold(mount, "Not mounted")) {
      d.Mount = mount;
      break;
    }
  }
  if (d.Size <= 0) return std::nullopt;
  d.Serial = diskutil::field(*info, "Disk / Partition UUID");
  d.SizeHuman = humanSize(d.Size);
  return d;
}

}  // namespace

OJson toJson(const drive& d) {
  OJson j = OJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  if (!d.Serial.empty()) j["serial"] = d.Serial;
  j["size"] = d.Size;
  j["size_human"] = d.SizeHuman;
  if (!d.Mount.empty()) j["mount"] = d.Mount;
  return j;
}

namespace diskutil {

void MountList::add(std::string_view driveID, std::string_view mount) {
  std::string_view trimmed = trimSpace(mount);
  if (trimmed.empty()) return;
  std::string cleaned = cleanPath(trimmed);
  if (!taken_.insert(cleaned).second) return;
  list_.push_back(scanMount{std::string(driveID), std::move(cleaned)});
}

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
  if (!startsWith(whole, "/dev/")) whole = "/dev/" + whole;
  return whole;
}

std::vector<listedDisk> parseExternalList(std::string_view output) {
  std::vector<listedDisk> disks;
  std::smatch m;
  for (auto lineView : splitLines(output)) {
    std::string line(lineView);
    std::string trimmed(trimSpace(lineView));
    if (std::regex_search(trimmed, m, kDiskHeader)) {
      disks.push_back(listedDisk{"/dev/" + m[1].str(), {}});
    } else if (!disks.empty() && std::regex_search(line, m, kPartitionLine)) {
      disks.back().Partitions.push_back("/dev/" + m[1].str());
    }
  }
  return disks;
}

std::vector<std::string> parsePartitionNames(std::string_view output) {
  std::vector<std::string> names;
  std::smatch m;
  for (auto lineView : splitLines(output)) {
    std::string line(lineView);
    if (std::regex_search(line, m, kPartitionLine)) names.push_back(m[1].str());
  }
  return names;
}

DiskInfo parseInfo(std::string_view output) {
  DiskInfo info;
  for (auto line : splitLines(output)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    info[std::string(trimSpace(line.substr(0, colon)))] =
        std::string(trimSpace(line.substr(colon + 1)));
  }
  return info;
}

std::int64_t parseDiskSize(std::string_view diskSize) {
  std::string text(diskSize);
  std::smatch m;
  if (!std::regex_search(text, m, kSizeBytes)) return 0;
  std::int64_t value = 0;
  const std::string digits = m[1].str();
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
  if (r.error) return fail(*r.error);
  return parseInfo(r.output);
}

Result<std::vector<drive>> listDrives(const Timeouts& timeouts) {
  CommandResult r = command(timeouts.list, "diskutil", {"list", "external", "physical"});
  if (r.error) return fail(*r.error);
  std::vector<listedDisk> disks = parseExternalList(r.output);
  auto examined = eachConcurrently<std::optional<drive>>(
      disks.size(), [&](std::size_t i) { return examineDisk(disks[i], timeouts); });
  std::vector<drive> drives;
  for (auto& d : examined)
    if (d) drives.push_back(std::move(*d));
  return drives;
}

std::vector<scanMount> scanMounts(const Timeouts& timeouts) {
  MountList mounts;
  if (auto drives = listDrives(timeouts)) {
    for (const auto& d : *drives) mounts.add(d.ID, d.Mount);
  }

  std::string volumes = platform::macPath("/Volumes");
  std::vector<std::string> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(volumes, ec);
  if (ec) return mounts.take();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    struct stat st {};
    std::string path = joinPath(volumes, name);
    // The start-up volume appears here as a link to "/".
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    entries.push_back(std::move(name));
  }
  std::sort(entries.begin(), entries.end());

  auto found = eachConcurrently<std::optional<std::string>>(
      entries.size(), [&](std::size_t i) -> std::optional<std::string> {
        auto volumeInfo = info(joinPath(volumes, entries[i]), timeouts);
        if (!volumeInfo) return std::nullopt;
        return externalVolumeDrive(*volumeInfo);
      });
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (found[i]) mounts.add(*found[i], joinPath(volumes, entries[i]));
  return mounts.take();
}

}  // namespace diskutil

Result<DiskInfo> diskutilInfo(std::string_view target) {
  return diskutil::info(target, diskutil::Timeouts{});
}

Result<std::vector<drive>> listMacDrives() {
  return diskutil::listDrives(diskutil::Timeouts{});
}

Result<drive> findDrive(std::string_view id) {
  auto drives = listMacDrives();
  if (!drives) return fail(drives.error());
  for (auto& d : *drives)
    if (d.ID == id) return std::move(d);
  return fail(std::string(kDriveGone));
}

std::vector<scanMount> portableScanMounts() {
  return diskutil::scanMounts(diskutil::Timeouts{});
}

}  // namespace zanto
