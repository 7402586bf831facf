// diskutil: the disks of the simulated Mac, in the real tool's output shapes.
// A mounted volume is a folder under $HOME/.macsim/Volumes; an unmounted one
// keeps its files under $HOME/.macsim/media/<partition uuid> until mounted
// again. Disks are plugged and unplugged with the macsim verbs, which also
// set the ways a disk can fail (busy, hanging, refused...).
#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state.h"

namespace fs = std::filesystem;

namespace macsim {
namespace {

constexpr long long kEfiSize = 209715200;
constexpr long long kBlock = 512;

std::string disksPath() {
  return statePath("disks.json");
}

// A missing file or one of the wrong shape gives an empty disk list, so callers can index
// d["disks"] as an array without checking it.
Json loadDisks() {
  Json d = readJson(disksPath(), Json{{"disks", Json::array()}});
  if (!d.is_object() || !d.contains("disks") || !d["disks"].is_array())
    d = Json{{"disks", Json::array()}};
  return d;
}

void saveDisks(const Json& d) {
  writeJson(disksPath(), d);
}

std::string diskName(const Json& disk) {
  return fmt::format("disk{}", disk["number"].get<int>());
}
std::string partName(const Json& disk, const Json& part) {
  return fmt::format("disk{}s{}", disk["number"].get<int>(), part["index"].get<int>());
}

// The check for "faults" comes first because indexing a const Json with a missing key is not
// allowed.
bool hasFault(const Json& disk, const char* name) {
  return disk.contains("faults") && disk["faults"].contains(name);
}
// Gives the message stored with a fault. An absent fault, a fault without text and a non-string
// one such as no_size all give an empty string, so a caller that must tell them apart, as
// eraseDisk does for "busy", asks hasFault as well.
std::string faultText(const Json& disk, const char* name) {
  if (!hasFault(disk, name)) return {};
  const Json& v = disk["faults"][name];
  return v.is_string() ? v.get<std::string>() : std::string();
}
// The "hang" fault is an array of verbs, and "all" matches whichever verb is asked about. Aliases
// share one name: "umount" hangs under "unmount", and "information" under "info".
bool hangs(const Json& disk, std::string_view verb) {
  if (!hasFault(disk, "hang")) return false;
  for (const auto& v : disk["faults"]["hang"])
    if (v == verb || v == "all") return true;
  return false;
}

std::string mediaDir(const Json& part) {
  return statePath("media/" + part["uuid"].get<std::string>());
}

// Mounts under the label, or "label 1", "label 2"... when the name is taken,
// as macOS does for two volumes of the same name.
void mountPart(Json& part) {
  // An empty file system means that there is nothing to mount. The EFI partition and a data
  // partition left by a busy erase are passed over here.
  if (part["mounted"].get<bool>() || part["fs"].get<std::string>().empty()) return;
  std::string label = part["label"].get<std::string>();
  if (label.empty()) label = "Untitled";
  std::string path = volumesDir() + "/" + label;
  // With KEYS already there, a second volume of that name lands in "KEYS 1". The status is taken
  // without following links, so a dangling symlink also counts as a taken name.
  for (int n = 1; fs::exists(fs::symlink_status(path)); ++n)
    path = fmt::format("{}/{} {}", volumesDir(), label, n);
  std::error_code ec;
  fs::create_directories(volumesDir(), ec);
  std::string media = mediaDir(part);
  // Moving the media folder back restores the files the volume held when it was unmounted. A new
  // partition has no such folder and gets an empty one.
  if (fs::exists(media)) fs::rename(media, path, ec);
  if (!fs::exists(path)) fs::create_directory(path, ec);
  part["mounted"] = true;
  part["mount"] = path;
}

void unmountPart(Json& part) {
  if (!part["mounted"].get<bool>()) return;
  std::string path = part["mount"].get<std::string>();
  std::string media = mediaDir(part);
  std::error_code ec;
  fs::create_directories(fs::path(media).parent_path(), ec);
  // An old media folder would block the rename, since a directory cannot replace one that is not
  // empty.
  fs::remove_all(media, ec);
  fs::rename(path, media, ec);
  // When the mounted folder cannot be moved, for instance because it is gone, the partition still
  // ends with an empty media folder and is marked as unmounted.
  if (ec) fs::create_directories(media, ec);
  part["mounted"] = false;
  part["mount"] = "";
}

// Unmounting first brings the files of a mounted volume into the media folder, so a single removal
// covers both states. The entry itself stays, unmounted, with its old uuid; the caller drops or
// rewrites it.
void destroyPart(Json& part) {
  unmountPart(part);
  std::error_code ec;
  fs::remove_all(mediaDir(part), ec);
}

// Partitions start unmounted. The fresh uuid also names the media folder, so two partitions do not
// share stored files even when their labels are the same.
Json newPart(int index, const std::string& type, const std::string& label,
             const std::string& fsName, long long size) {
  return Json{{"index", index}, {"type", type},      {"label", label},   {"fs", fsName},
              {"size", size},   {"uuid", newUUID()}, {"mounted", false}, {"mount", ""}};
}

// A GPT map with the EFI partition first (large enough disks only) and the
// data partitions after it, sharing the rest.
Json gptLayout(long long size, const std::vector<std::string>& labels, const std::string& fsName) {
  Json parts = Json::array();
  if (labels.empty()) return parts;  // a blank disk: no map at all
  int index = 1;
  long long rest = size;
  // For 16008609792 bytes and one label, the EFI partition takes index 1 and the data partition
  // index 2 with 16008609792 - 209715200 - 1048576 = 15797846016 bytes. Below the limit there is
  // no EFI partition, so the data starts at index 1.
  if (size >= 1000000000LL) {
    parts.push_back(newPart(index++, "EFI", "EFI", "", kEfiSize));
    rest -= kEfiSize + 1048576;
  }
  long long each =
      labels.empty() ? 0 : std::max<long long>(rest / static_cast<long long>(labels.size()), 0);
  for (const auto& label : labels)
    parts.push_back(newPart(index++, "Microsoft Basic Data", label, fsName, each));
  return parts;
}

// Holds positions in the JSON arrays, not the numbers seen in names: with disks 0 and 4 present,
// disk4 has position 1. They are valid only for the Json that was resolved, and only until its
// arrays change.
struct Target {
  int disk = -1;  // index into disks
  int part = -1;  // index into partitions, -1 for the whole disk
};

// Accepts a disk or partition name, with or without /dev/, the raw form, or a mount point.
// "/dev/rdisk4s2" becomes "rdisk4s2" and then "disk4s2". Names are compared whole, so disk4 does
// not match disk40.
std::optional<Target> resolve(const Json& d, std::string_view target) {
  std::string t(target);
  if (t.rfind("/dev/", 0) == 0) t = t.substr(5);
  if (t.rfind("rdisk", 0) == 0) t = t.substr(1);
  const Json& disks = d["disks"];
  for (std::size_t i = 0; i < disks.size(); ++i) {
    if (diskName(disks[i]) == t) return Target{static_cast<int>(i), -1};
    const Json& parts = disks[i]["partitions"];
    for (std::size_t j = 0; j < parts.size(); ++j)
      if (partName(disks[i], parts[j]) == t)
        return Target{static_cast<int>(i), static_cast<int>(j)};
  }
  // Reached when no device name matched. Normalising a path can leave a slash at its end, while
  // stored mount points have none, so it is stripped before the comparison. Only mounted
  // partitions are looked at, because the others have an empty mount.
  if (!target.empty() && target.front() == '/') {
    std::string path = fs::path(hostPath(target)).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const Json& parts = disks[i]["partitions"];
      for (std::size_t j = 0; j < parts.size(); ++j)
        if (parts[j]["mounted"].get<bool>() && parts[j]["mount"] == path)
          return Target{static_cast<int>(i), static_cast<int>(j)};
    }
  }
  return std::nullopt;
}

// The length is passed to the format because a string_view need not end in a null byte.
int notFound(std::string_view target) {
  std::fprintf(stderr, "Could not find disk: %.*s\n", static_cast<int>(target.size()),
               target.data());
  return 1;
}

// An image is tested first and wins over the physical flag. A disk entry without either key is
// shown as external and physical.
std::string header(const Json& disk) {
  const char* kind = disk.value("image", false)              ? "disk image"
                     : disk.value("external_physical", true) ? "external, physical"
                                                             : "internal, physical";
  return fmt::format("/dev/{} ({}):", diskName(disk), kind);
}

// The widths are minimums: longer text is not cut and pushes the later columns to the right.
std::string line(int index, const std::string& type, const std::string& name,
                 const std::string& size, const std::string& id) {
  return fmt::format("{:>4}:{:>27} {:<23} {:<10} {}\n", index, type, name, size, id);
}

std::string listing(const Json& disk) {
  std::string out = header(disk) + "\n";
  out += "   #:                       TYPE NAME                    SIZE       IDENTIFIER\n";
  // Row 0 stands for the whole disk, its size marked with a star; the partitions follow under
  // their own index.
  out += line(0, disk.value("scheme", ""), "", "*" + diskSizeText(disk["size"].get<long long>()),
              diskName(disk));
  for (const auto& part : disk["partitions"]) {
    std::string type = part["type"].get<std::string>();
    std::string fsName = part["fs"].get<std::string>();
    if (fsName == "ExFAT" || fsName == "MS-DOS FAT32") type = "Microsoft Basic Data";
    // A data partition without a file system is listed without a name, even though its label is
    // stored. That is how it looks after a busy erase.
    std::string name = fsName.empty() && type != "EFI" ? "" : part["label"].get<std::string>();
    out += line(part["index"].get<int>(), type, name, diskSizeText(part["size"].get<long long>()),
                partName(disk, part));
  }
  return out + "\n";
}

// The name and its colon are joined first so that the padding applies to both and the values line
// up in one column.
void field(std::string& out, std::string_view name, std::string_view value) {
  out += fmt::format("   {:<27}{}\n", fmt::format("{}:", name), value);
}

// For 16008609792 bytes the long form ends in "exactly 31266816 512-Byte-Units". Under the no_size
// fault only the rounded text is left, and a reader of the output finds no byte count.
std::string sizeLine(long long bytes, bool withBytes) {
  if (!withBytes) return diskSizeText(bytes);
  return fmt::format("{} ({} Bytes) (exactly {} 512-Byte-Units)", diskSizeText(bytes), bytes,
                     bytes / kBlock);
}

void locationFields(std::string& out, const Json& disk) {
  bool internal = disk.value("internal", false);
  field(out, "Internal", internal ? "Yes" : "No");
  field(out, "Device Location", internal ? "Internal" : "External");
  field(out, "Removable Media", internal ? "Fixed" : "Removable");
  if (!internal) field(out, "Media Removal", "Software-Activated");
  out += "\n";
  field(out, "Virtual", disk.value("image", false) ? "Yes" : "No");
}

std::string wholeInfo(const Json& disk) {
  std::string out;
  field(out, "Device Identifier", diskName(disk));
  field(out, "Device Node", "/dev/" + diskName(disk));
  field(out, "Whole", "Yes");
  field(out, "Part of Whole", diskName(disk));
  field(out, "Device / Media Name", disk.value("name", ""));
  out += "\n";
  field(out, "Volume Name", "Not applicable (no file system)");
  field(out, "Mounted", "Not applicable (no file system)");
  field(out, "File System", "None");
  out += "\n";
  field(out, "Content (IOContent)", disk.value("scheme", ""));
  field(out, "OS Can Be Installed", "No");
  field(out, "Media Type", "Generic");
  field(out, "Protocol", disk.value("protocol", ""));
  field(out, "SMART Status", disk.value("internal", false) ? "Verified" : "Not Supported");
  // A disk plugged with --no-uuid has an empty uuid here, and the line is left out instead of
  // being printed blank.
  if (!disk.value("uuid", std::string()).empty())
    field(out, "Disk / Partition UUID", disk["uuid"].get<std::string>());
  out += "\n";
  field(out, "Disk Size", sizeLine(disk["size"].get<long long>(), !hasFault(disk, "no_size")));
  field(out, "Device Block Size", "512 Bytes");
  out += "\n";
  field(out, "Media OS Use Only", "No");
  field(out, "Media Read-Only", "No");
  field(out, "Volume Read-Only", "Not applicable (no file system)");
  out += "\n";
  locationFields(out, disk);
  return out + "\n";
}

std::string partInfo(const Json& disk, const Json& part) {
  std::string out;
  std::string fsName = part["fs"].get<std::string>();
  bool hasFs = !fsName.empty();
  bool mounted = part["mounted"].get<bool>();
  field(out, "Device Identifier", partName(disk, part));
  field(out, "Device Node", "/dev/" + partName(disk, part));
  field(out, "Whole", "No");
  field(out, "Part of Whole", diskName(disk));
  out += "\n";
  // The EFI partition has no file system in this model but still shows its label, with Mounted as
  // No because mountPart passes it over.
  if (hasFs || part["type"] == "EFI") {
    field(out, "Volume Name", part["label"].get<std::string>());
    field(out, "Mounted", mounted ? "Yes" : "No");
    field(out, "Mount Point", mounted ? part["mount"].get<std::string>() : "Not mounted");
  } else {
    field(out, "Volume Name", "Not applicable (no file system)");
    field(out, "Mounted", "Not applicable (no file system)");
  }
  out += "\n";
  field(out, "Partition Type", part["type"].get<std::string>());
  if (hasFs) {
    field(out, "File System Personality", fsName);
    field(out, "Type (Bundle)", fsName == "ExFAT" ? "exfat" : "msdos");
    field(out, "Name (User Visible)", fsName);
  } else {
    field(out, "File System", "None");
  }
  out += "\n";
  field(out, "OS Can Be Installed", "No");
  field(out, "Media Type", "Generic");
  field(out, "Protocol", disk.value("protocol", ""));
  field(out, "SMART Status", "Not Supported");
  field(out, "Disk / Partition UUID", part["uuid"].get<std::string>());
  out += "\n";
  field(out, "Disk Size", sizeLine(part["size"].get<long long>(), !hasFault(disk, "no_size")));
  field(out, "Device Block Size", "512 Bytes");
  out += "\n";
  field(out, "Media OS Use Only", "No");
  field(out, "Media Read-Only", "No");
  field(out, "Volume Read-Only", hasFs ? "No" : "Not applicable (no file system)");
  out += "\n";
  locationFields(out, disk);
  return out + "\n";
}

// Runs the part of a verb that reads or changes state under the lock, then
// hangs outside it when the disk is set to hang on that verb.
template <class F>
int withDisks(bool write, F&& f) {
  std::string out, err;
  bool hang = false;
  int status = 0;
  {
    // The lock covers the load, the callback and the save together, so two tools running at once
    // cannot overwrite each other's changes. The scope ends before the hang, which would otherwise
    // block every other call that needs the lock.
    Lock lock(write);
    Json d = loadDisks();
    status = f(d, out, err, hang);
    // The save does not depend on the status: a busy eraseDisk returns 1 and its new partition map
    // must still be kept. A verb that is to hang leaves the stored state as it was.
    if (write && !hang) saveDisks(d);
  }
  // Comes before the output, so a hanging verb prints none of the text it had gathered.
  if (hang) hangForever();
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);  // the real tool's messages come after its progress lines
  std::fputs(err.c_str(), stderr);
  return status;
}

int list(const std::vector<std::string>& args) {
  return withDisks(false, [&](Json& d, std::string& out, std::string& err, bool& hang) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    bool external = std::find(rest.begin(), rest.end(), "external") != rest.end();
    bool physical = std::find(rest.begin(), rest.end(), "physical") != rest.end();
    std::string only;
    // Words other than the four selectors are taken as the target, and the last one wins.
    for (const auto& a : rest)
      if (a != "external" && a != "physical" && a != "internal" && a != "virtual") only = a;
    if (!only.empty()) {
      auto t = resolve(d, only);
      if (!t) {
        err = fmt::format("Could not find disk: {}\n", only);
        return 1;
      }
      // A partition or mount point also resolves to its disk, so "list disk4s2" shows all of
      // disk4.
      const Json& disk = d["disks"][static_cast<std::size_t>(t->disk)];
      hang = hangs(disk, "list");
      out = listing(disk);
      return 0;
    }
    for (const auto& disk : d["disks"]) {
      bool isExternalPhysical =
          !disk.value("image", false) && disk.value("external_physical", true);
      if ((external || physical) && !isExternalPhysical) continue;
      // One hanging disk stalls the whole listing. Disks filtered out above do not count, so a
      // hanging image leaves "list external physical" unaffected.
      hang = hang || hangs(disk, "list");
      out += listing(disk);
    }
    return 0;
  });
}

int info(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs("Usage:  diskutil info[rmation] [-plist] MountPoint|DiskIdentifier|DeviceNode\n",
               stderr);
    return 1;
  }
  const std::string& target = args.back();
  return withDisks(false, [&](Json& d, std::string& out, std::string& err, bool& hang) {
    auto t = resolve(d, target);
    if (!t) {
      err = fmt::format("Could not find disk: {}\n", target);
      return 1;
    }
    const Json& disk = d["disks"][static_cast<std::size_t>(t->disk)];
    // Set before the error is looked at: on a disk with both faults the hang wins, and the error
    // text is not printed.
    hang = hangs(disk, "info");
    std::string failure = faultText(disk, "info_error");
    if (!failure.empty()) {
      err = failure + "\n";
      return 1;
    }
    out = t->part < 0 ? wholeInfo(disk)
                      : partInfo(disk, disk["partitions"][static_cast<std::size_t>(t->part)]);
    return 0;
  });
}

// Works on the whole disk even when given one of its partitions or a mount point. Partitions that
// are already unmounted are left alone, so a repeated call succeeds too.
int unmountDisk(const std::vector<std::string>& args) {
  if (args.size() < 2) return notFound("");
  bool force = std::find(args.begin(), args.end(), "force") != args.end();
  const std::string& target = args.back();
  return withDisks(true, [&](Json& d, std::string& out, std::string& err, bool& hang) {
    auto t = resolve(d, target);
    if (!t) {
      err = fmt::format("Unmount of {} failed: Could not find disk\n", target);
      return 1;
    }
    Json& disk = d["disks"][static_cast<std::size_t>(t->disk)];
    // The assignment is intended: it tells withDisks to hang, and returning here leaves every
    // partition untouched.
    if ((hang = hangs(disk, "unmountDisk"))) return 0;
    for (auto& part : disk["partitions"]) unmountPart(part);
    out = fmt::format("{} of all volumes on {} was successful\n",
                      force ? "Forced unmount" : "Unmount", diskName(disk));
    return 0;
  });
}

int unmount(const std::vector<std::string>& args) {
  if (args.size() < 2) return notFound("");
  bool force = std::find(args.begin(), args.end(), "force") != args.end();
  const std::string& target = args.back();
  return withDisks(true, [&](Json& d, std::string& out, std::string& err, bool& hang) {
    auto t = resolve(d, target);
    if (!t) {
      err = fmt::format("Could not find disk: {}\n", target);
      return 1;
    }
    Json& disk = d["disks"][static_cast<std::size_t>(t->disk)];
    if ((hang = hangs(disk, "unmount"))) return 0;
    // Unlike unmountDisk, this verb needs a partition or a mount point and refuses a whole disk.
    if (t->part < 0) {
      err = fmt::format(
          "{} was already unmounted or it has a partitioning scheme so use \"diskutil "
          "unmountDisk\" instead\n",
          diskName(disk));
      return 1;
    }
    Json& part = disk["partitions"][static_cast<std::size_t>(t->part)];
    // Checked here because unmountPart returns silently for an unmounted partition, and the call
    // would then report success.
    if (!part["mounted"].get<bool>()) {
      err = fmt::format("Volume on {} failed to unmount: Not mounted\n", partName(disk, part));
      return 1;
    }
    unmountPart(part);
    out = fmt::format("Volume {} on {} {}\n", part["label"].get<std::string>(),
                      partName(disk, part), force ? "force-unmounted" : "unmounted");
    return 0;
  });
}

int mount(const std::vector<std::string>& args) {
  if (args.size() < 2) return notFound("");
  const std::string& target = args.back();
  return withDisks(true, [&](Json& d, std::string& out, std::string& err, bool& hang) {
    auto t = resolve(d, target);
    if (!t) {
      err = fmt::format("Could not find disk: {}\n", target);
      return 1;
    }
    Json& disk = d["disks"][static_cast<std::size_t>(t->disk)];
    if ((hang = hangs(disk, "mount"))) return 0;
    if (t->part < 0) {
      // mountPart passes over partitions that are mounted or have no file system, so a whole disk
      // reports success even when nothing changed. A single partition without a file system is an
      // error, as below.
      for (auto& part : disk["partitions"]) mountPart(part);
      out = fmt::format("Volume(s) mounted successfully\n");
      return 0;
    }
    Json& part = disk["partitions"][static_cast<std::size_t>(t->part)];
    if (part["fs"].get<std::string>().empty()) {
      err = fmt::format("Volume on {} failed to mount\n", partName(disk, part));
      return 1;
    }
    mountPart(part);
    out = fmt::format("Volume {} on {} mounted\n", part["label"].get<std::string>(),
                      partName(disk, part));
    return 0;
  });
}

// Letter case is ignored: "exfat" and "ExFAT" both give "ExFAT", while "FAT32" and "MS-DOS" give
// "MS-DOS FAT32". An unknown format gives an empty string, which callers must refuse, because in
// the state an empty name means no file system.
std::string fsFromArg(const std::string& f) {
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char c : f) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "exfat") return "ExFAT";
  if (lower == "fat32" || lower == "ms-dos" || lower == "ms-dos fat32") return "MS-DOS FAT32";
  return {};
}

// The printed offset, 411648 * 512 = 210763776 bytes, equals the share gptLayout sets aside ahead
// of the data on larger disks (209715200 + 1048576).
void formattedLines(std::string& out, const std::string& label, long long size) {
  out += fmt::format("Volume name      : {}\n", label);
  out += fmt::format("Partition offset : 411648 sectors ({} bytes)\n", 411648 * kBlock);
  out += fmt::format("Volume size      : {} sectors ({} bytes)\n", size / kBlock, size);
  out += "Bytes per sector : 512\nBytes per cluster: 32768\n";
}

int eraseDisk(const std::vector<std::string>& args) {
  // eraseDisk format name [APM|MBR|GPT] device
  if (args.size() < 4 || args.size() > 5) {
    std::fputs(
        "Usage:  diskutil eraseDisk format name [APM[Format]|MBR[Format]|GPT[Format]]\n"
        "        MountPoint|DiskIdentifier|DeviceNode\n",
        stderr);
    return 1;
  }
  std::string fsName = fsFromArg(args[1]);
  std::string label = args[2];
  // The device is the last argument, so it is found with or without the optional map word before
  // it.
  const std::string& target = args.back();
  return withDisks(true, [&](Json& d, std::string& out, std::string& err, bool& hang) {
    auto t = resolve(d, target);
    if (!t) {
      err = fmt::format("Could not find disk: {}\n", target);
      return 1;
    }
    Json& disk = d["disks"][static_cast<std::size_t>(t->disk)];
    if (fsName.empty()) {
      err = fmt::format("{} does not appear to be a valid file system format\n", args[1]);
      return 1;
    }
    if (t->part >= 0) {
      err = "A whole disk must be specified\n";
      return 1;
    }
    if ((hang = hangs(disk, "eraseDisk"))) return 0;
    std::string name = diskName(disk);
    out = fmt::format("Started erase on {}\nUnmounting disk\n", name);
    // This failure comes after the first progress lines but before anything is destroyed, so the
    // disk keeps its partitions and files.
    std::string failure = faultText(disk, "erase_error");
    if (!failure.empty()) {
      err = failure + "\n";
      return 1;
    }
    // Must run while the old entries are still there, since their uuids and mount points lead to
    // the files to delete.
    for (auto& part : disk["partitions"]) destroyPart(part);
    long long size = disk["size"].get<long long>();
    bool busy = hasFault(disk, "busy");
    // A busy disk gets its new map, then refuses the formatting of the data
    // partition: that is the partition the fallback erases on its own.
    disk["scheme"] = "GUID_partition_scheme";
    disk["partitions"] = gptLayout(size, {label}, busy ? "" : fsName);
    // With a single label the data partition is the last entry: index 2 behind an EFI partition,
    // index 1 on a small disk. The reference is taken only after the new array is in place.
    Json& data = disk["partitions"].back();
    out += "Creating the partition map\nWaiting for partitions to activate\n";
    out += fmt::format("Formatting {} as {} with name {}\n", partName(disk, data), fsName, label);
    // The data partition now exists with a label but no file system, and it stays unmounted.
    // eraseVolume does not look at this fault, so it can still format that partition. Plain --busy
    // stores an empty text, which selects the default message.
    if (busy) {
      std::string text = faultText(disk, "busy");
      err = (text.empty() ? std::string("Error: -69830: This operation requires an unmounted disk")
                          : text) +
            "\n";
      return 1;
    }
    formattedLines(out, label, data["size"].get<long long>());
    mountPart(data);
    out += fmt::format("Mounting disk\nFinished erase on {}\n", name);
    return 0;
  });
}

// Formats one partition in place: its index and size stay, while the label, file system and uuid
// are replaced. The other partitions of the disk are not touched.
int eraseVolume(const std::vector<std::string>& args) {
  // eraseVolume format name device
  if (args.size() != 4) {
    std::fputs("Usage:  diskutil eraseVolume format name MountPoint|DiskIdentifier|DeviceNode\n",
               stderr);
    return 1;
  }
  std::string fsName = fsFromArg(args[1]);
  std::string label = args[2];
  const std::string& target = args.back();
  return withDisks(true, [&](Json& d, std::string& out, std::string& err, bool& hang) {
    auto t = resolve(d, target);
    if (!t) {
      err = fmt::format("Could not find disk: {}\n", target);
      return 1;
    }
    Json& disk = d["disks"][static_cast<std::size_t>(t->disk)];
    if (fsName.empty()) {
      err = fmt::format("{} does not appear to be a valid file system format\n", args[1]);
      return 1;
    }
    if (t->part < 0) {
      err = "A partition must be specified; use eraseDisk for a whole disk\n";
      return 1;
    }
    if ((hang = hangs(disk, "eraseVolume"))) return 0;
    Json& part = disk["partitions"][static_cast<std::size_t>(t->part)];
    std::string name = partName(disk, part);
    out = fmt::format("Started erase on {}\nUnmounting disk\n", name);
    std::string failure = faultText(disk, "volume_erase_error");
    if (!failure.empty()) {
      err = failure + "\n";
      return 1;
    }
    // Has to come before the uuid changes, because the old uuid names the media folder to delete.
    // It also marks the partition as unmounted; otherwise mountPart below would return without
    // creating the new volume.
    destroyPart(part);
    part["fs"] = fsName;
    part["label"] = label;
    part["type"] = "Microsoft Basic Data";
    part["uuid"] = newUUID();
    out += "Erasing\n";
    formattedLines(out, label, part["size"].get<long long>());
    mountPart(part);
    out += fmt::format("Mounting disk\nFinished erase on {} ({})\n", name, label);
    return 0;
  });
}

}  // namespace

// Writes the built-in disk0 once, without partitions. An existing state file is kept as it is, so
// disks plugged earlier survive a later call.
void seedDisks() {
  if (fs::exists(disksPath())) return;
  Json internal = {
      {"number", 0},
      {"name", "APPLE SSD AP0512M"},
      {"size", 500277790720LL},
      {"protocol", "PCI-Express"},
      {"internal", true},
      {"external_physical", false},
      {"image", false},
      {"uuid", newUUID()},
      {"scheme", "GUID_partition_scheme"},
      {"partitions", Json::array()},
      {"faults", Json::object()},
  };
  saveDisks(Json{{"disks", Json::array({internal})}});
}

// Picks the handler by the first word and returns its exit status. The handlers get the verb as
// args[0], which is why their argument counts include it and why list can skip the first element.
int diskutilMain(const std::vector<std::string>& args) {
  applyDelay("diskutil");
  if (args.empty()) {
    std::fputs("Disk Utility Tool\nUtility to manage local disks and volumes\n", stderr);
    return 1;
  }
  const std::string& verb = args[0];
  if (verb == "list") return list(args);
  if (verb == "info" || verb == "information") return info(args);
  if (verb == "unmountDisk") return unmountDisk(args);
  if (verb == "unmount" || verb == "umount") return unmount(args);
  if (verb == "mount") return mount(args);
  if (verb == "eraseDisk") return eraseDisk(args);
  if (verb == "eraseVolume") return eraseVolume(args);
  std::fprintf(stderr, "diskutil: did not recognize verb \"%s\"; type \"diskutil\" for a list\n",
               verb.c_str());
  return 1;
}

int plugVerb(const std::vector<std::string>& args) {
  std::string name = "USB DISK", protocol = "USB", fsName = "ExFAT";
  long long size = 16008609792LL;
  std::vector<std::string> labels;
  Json faultsJson = Json::object();
  bool internal = false, image = false, unmounted = false, noUuid = false;
  int number = -1;
  std::string filesFrom;
  Json hangList = Json::array();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "macsim plug: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "--name")
      name = value();
    else if (a == "--size")
      size = std::strtoll(value().c_str(), nullptr, 10);
    else if (a == "--volume")
      labels.push_back(value());
    else if (a == "--fs")
      fsName = fsFromArg(value());
    else if (a == "--protocol")
      protocol = value();
    else if (a == "--internal")
      internal = true;
    else if (a == "--image")
      image = true;
    else if (a == "--unmounted")
      unmounted = true;
    else if (a == "--no-size")
      faultsJson["no_size"] = true;
    else if (a == "--no-uuid")
      noUuid = true;
    else if (a == "--busy")
      faultsJson["busy"] = "";
    else if (a == "--busy-text")
      faultsJson["busy"] = value();
    else if (a == "--erase-error")
      faultsJson["erase_error"] = value();
    else if (a == "--volume-erase-error")
      faultsJson["volume_erase_error"] = value();
    else if (a == "--info-error")
      faultsJson["info_error"] = value();
    else if (a == "--hang")
      hangList.push_back(value());
    else if (a == "--number")
      number = std::atoi(value().c_str());
    else if (a == "--files")
      filesFrom = value();
    else {
      std::fprintf(stderr, "macsim plug: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (fsName.empty()) {
    std::fputs("macsim plug: --fs takes ExFAT or FAT32\n", stderr);
    return 2;
  }
  if (!hangList.empty()) faultsJson["hang"] = hangList;
  if (image) protocol = "Disk Image";

  Lock lock;
  Json d = loadDisks();
  Json& disks = d["disks"];
  auto taken = [&](int n) {
    for (const auto& disk : disks)
      if (disk["number"] == n) return true;
    return false;
  };
  if (number >= 0 && taken(number)) {
    std::fprintf(stderr, "macsim plug: disk%d is already plugged\n", number);
    return 1;
  }
  if (number < 0)
    for (number = 4; taken(number); ++number) {
    }
  Json disk = {
      {"number", number},
      {"name", name},
      {"size", size},
      {"protocol", protocol},
      {"internal", internal},
      {"external_physical", !image},
      {"image", image},
      {"uuid", noUuid ? std::string() : newUUID()},
      {"scheme", labels.empty() ? "" : "GUID_partition_scheme"},
      {"partitions", gptLayout(size, labels, fsName)},
      {"faults", faultsJson},
  };
  // A stick brings its files: they are in place before its volume shows.
  if (!filesFrom.empty()) {
    for (auto& part : disk["partitions"]) {
      if (part["fs"].get<std::string>().empty()) continue;
      std::error_code ec;
      fs::create_directories(mediaDir(part), ec);
      fs::copy(filesFrom, mediaDir(part), fs::copy_options::recursive, ec);
      if (ec) {
        std::fprintf(stderr, "macsim plug: cannot copy %s: %s\n", filesFrom.c_str(),
                     ec.message().c_str());
        return 1;
      }
    }
  }
  if (!unmounted)
    for (auto& part : disk["partitions"]) mountPart(part);
  disks.push_back(disk);
  std::sort(disks.begin(), disks.end(),
            [](const Json& a, const Json& b) { return a["number"] < b["number"]; });
  saveDisks(d);
  std::printf("/dev/disk%d\n", number);
  return 0;
}

int unplugVerb(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: macsim unplug /dev/diskN\n", stderr);
    return 2;
  }
  Lock lock;
  Json d = loadDisks();
  auto t = resolve(d, args[0]);
  // A partition name or mount point does resolve, but it is refused: only a whole disk can be
  // unplugged.
  if (!t || t->part >= 0) {
    std::fprintf(stderr, "macsim unplug: no disk %s\n", args[0].c_str());
    return 1;
  }
  Json& disks = d["disks"];
  // Deletes the files of every volume, mounted or not, so plugging a disk with the same options
  // again starts empty. The entries must still exist at this point, because they lead to the
  // folders.
  for (auto& part : disks[static_cast<std::size_t>(t->disk)]["partitions"]) destroyPart(part);
  disks.erase(disks.begin() + t->disk);
  saveDisks(d);
  return 0;
}

// Prints the state as JSON under a lock that does not ask for writing. Bytes that are not valid
// UTF-8, for example in a label, are replaced in the output, where the default handling would
// throw.
int disksVerb(const std::vector<std::string>&) {
  Lock lock(false);
  std::printf("%s\n",
              loadDisks().dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace macsim
