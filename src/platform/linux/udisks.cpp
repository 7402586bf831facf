#include "platform/linux/udisks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "core/command.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_format.h"
#include "core/util.h"
#include "platform/linux/system_disks.h"
#include "platform/mount_list.h"

namespace zanto::platform::freedesktop {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kBlock = "org.freedesktop.UDisks2.Block";
constexpr const char* kPartition = "org.freedesktop.UDisks2.Partition";
constexpr const char* kPartitionTable = "org.freedesktop.UDisks2.PartitionTable";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kLoop = "org.freedesktop.UDisks2.Loop";
constexpr const char* kDrive = "org.freedesktop.UDisks2.Drive";
// Microsoft basic data: the partition type of an exFAT volume on GPT.
constexpr const char* kBasicDataType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
constexpr std::string_view kDriveGone = "removable drive not found or no longer removable";

// A byte string ("ay") without its closing NUL.
std::string bytes(GVariant* v) {
  // The readers test the type first and give an empty value on a mismatch, because GLib's getters
  // must be called on the right type.
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) return {};
  gsize n = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(v, &n, 1));
  // GLib may give a null pointer for an empty array. The loop below takes off the closing NUL: the
  // nine bytes of "/dev/sdb" with its NUL become eight characters.
  std::string out(data ? data : "", data ? n : 0);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string text(GVariant* v) {
  // Object paths are accepted too, since a block's Drive and a partition's Table are paths and not
  // plain strings.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  return {};
}

bool flag(GVariant* v) {
  return g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
}

std::vector<std::string> texts(GVariant* v) {
  std::vector<std::string> out;
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) return out;
  for (gsize i = 0, n = g_variant_n_children(v); i < n; ++i) {
    VariantPtr item(g_variant_get_child_value(v, i));
    out.emplace_back(g_variant_get_string(item.get(), nullptr));
  }
  return out;
}

// Calls fn(name, value) for each property of an "a{sv}".
template <class Fn>
void eachProperty(GVariant* props, Fn&& fn) {
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* name = nullptr;
  GVariant* value = nullptr;
  // "&s" lends the name from inside props, so fn must copy it to keep it. The value arrives as a
  // new reference, which VariantPtr releases after fn, even if fn throws.
  while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
    VariantPtr owned(value);
    fn(std::string_view(name), value);
  }
}

void readBlock(GVariant* props, UdisksBlock& b) {
  eachProperty(props, [&](std::string_view name, GVariant* v) {
    if (name == "Device")
      b.device = bytes(v);
    else if (name == "Size" && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64))
      b.size = static_cast<std::int64_t>(std::min<guint64>(g_variant_get_uint64(v), INT64_MAX));
    else if (name == "HintSystem")
      b.hintSystem = flag(v);
    else if (name == "HintIgnore")
      b.hintIgnore = flag(v);
    else if (name == "Drive")
      b.drive = text(v);
    else if (name == "IdType")
      b.idType = text(v);
    else if (name == "IdLabel")
      b.idLabel = text(v);
  });
}

void readDrive(GVariant* props, UdisksDrive& d) {
  eachProperty(props, [&](std::string_view name, GVariant* v) {
    if (name == "Vendor")
      d.vendor = text(v);
    else if (name == "Model")
      d.model = text(v);
    else if (name == "Serial")
      d.serial = text(v);
    else if (name == "ConnectionBus")
      d.connectionBus = text(v);
    else if (name == "Removable")
      d.removable = flag(v);
    else if (name == "MediaRemovable")
      d.mediaRemovable = flag(v);
    else if (name == "Optical")
      d.optical = flag(v);
    else if (name == "MediaCompatibility")
      d.mediaCompatibility = texts(v);
  });
}

// "sdb" < "sdc", "loop2" < "loop10": runs of digits compare as numbers.
bool deviceOrder(const std::string& a, const std::string& b) {
  // Two positions, because equal numbers may differ in length: after "01" and "1" each side goes
  // on behind its own run.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string_view na = std::string_view(a).substr(i, ei - i);
      std::string_view nb = std::string_view(b).substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number. For "loop2" and "loop10" the
      // runs are "2" and "10", one digit against two, so "loop2" comes first. No conversion to an
      // integer means that no length can overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One name has run out, and the one with less left comes first: "/dev/sdb" before "/dev/sdb1".
  // Equal names give false, as std::sort requires.
  return a.size() - i < b.size() - j;
}

// The media list is looked at as well, since it describes what the drive can take, even when no
// disc is in it.
bool optical(const UdisksDrive& d) {
  if (d.optical) return true;
  return std::any_of(d.mediaCompatibility.begin(), d.mediaCompatibility.end(),
                     [](const std::string& m) { return m.starts_with("optical"); });
}

// udisks hints "system" for a loop device set up through it by a user
// (udisksctl loop-setup) as for one root set up; the user's own is theirs.
// Root's loop devices stay system ones (snaps, images mounted by services).
bool usersOwnLoop(const UdisksObjects& objects, const UdisksBlock& b) {
  return b.isLoop && b.setupByUID && objects.user && *objects.user != 0 &&
         *b.setupByUID == *objects.user;
}

bool removableWhole(const UdisksObjects& objects, const UdisksBlock& b) {
  if (b.isPartition || b.hintIgnore || b.size <= 0 || b.device.empty()) return false;
  if (b.hintSystem && !usersOwnLoop(objects, b)) return false;
  if (b.drive.empty() || b.drive == "/") return b.isLoop;
  auto it = objects.drives.find(b.drive);
  if (it == objects.drives.end()) return false;
  const UdisksDrive& d = it->second;
  if (optical(d)) return false;
  return d.removable || d.mediaRemovable || d.connectionBus == "usb" || d.connectionBus == "sdio";
}

}  // namespace

UdisksObjects parseManagedObjects(GVariant* reply) {
  UdisksObjects out;
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) return out;
  VariantPtr objects(g_variant_get_child_value(reply, 0));
  GVariantIter outer;
  g_variant_iter_init(&outer, objects.get());
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  while (g_variant_iter_next(&outer, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    VariantPtr ownedInterfaces(interfaces);
    UdisksBlock block;
    block.objectPath = path;
    bool isBlock = false;
    GVariantIter inner;
    g_variant_iter_init(&inner, interfaces);
    const gchar* name = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&inner, "{&s@a{sv}}", &name, &props)) {
      VariantPtr ownedProps(props);
      std::string_view iface(name);
      if (iface == kBlock) {
        isBlock = true;
        readBlock(props, block);
      } else if (iface == kPartition) {
        block.isPartition = true;
        eachProperty(props, [&](std::string_view n, GVariant* v) {
          if (n == "Table")
            block.partitionTable = text(v);
          else if (n == "Number" && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
            block.partitionNumber = g_variant_get_uint32(v);
        });
      } else if (iface == kPartitionTable) {
        block.hasPartitionTable = true;
      } else if (iface == kFilesystem) {
        block.hasFilesystem = true;
        eachProperty(props, [&](std::string_view n, GVariant* v) {
          if (n != "MountPoints" || !g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING_ARRAY))
            return;
          for (gsize i = 0, count = g_variant_n_children(v); i < count; ++i) {
            VariantPtr point(g_variant_get_child_value(v, i));
            block.mountPoints.push_back(bytes(point.get()));
          }
        });
      } else if (iface == kLoop) {
        block.isLoop = true;
        eachProperty(props, [&](std::string_view n, GVariant* v) {
          if (n == "SetupByUID" && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
            block.setupByUID = g_variant_get_uint32(v);
        });
      } else if (iface == kDrive) {
        readDrive(props, out.drives[path]);
      }
    }
    if (isBlock) out.blocks.push_back(std::move(block));
  }
  return out;
}

Result<UdisksObjects> parseManagedObjectsText(std::string_view textForm) {
  GError* raw = nullptr;
  // The parser gets no end pointer and reads up to a NUL, which a string_view need not have.
  const std::string copy(textForm);
  GVariant* parsed =
      g_variant_parse(G_VARIANT_TYPE("(a{oa{sa{sv}}})"), copy.c_str(), nullptr, nullptr, &raw);
  if (!parsed) {
    ErrorPtr error(raw);
    return fail(errorText(error.get()));
  }
  VariantPtr owned(g_variant_ref_sink(parsed));
  return parseManagedObjects(owned.get());
}

std::vector<RemovableDisk> removableDisks(const UdisksObjects& objects) {
  std::vector<RemovableDisk> disks;
  for (const auto& b : objects.blocks)
    if (removableWhole(objects, b)) disks.push_back(RemovableDisk{&b, {}});
  // Sorted by device name, so the listing does not depend on the order of the daemon's reply.
  std::sort(disks.begin(), disks.end(), [](const RemovableDisk& x, const RemovableDisk& y) {
    return deviceOrder(x.disk->device, y.disk->device);
  });
  for (auto& disk : disks) {
    // A disk formatted without partitions is its own volume, and it goes ahead of any partitions.
    if (disk.disk->hasFilesystem) disk.volumes.push_back(disk.disk);
    std::vector<const UdisksBlock*> parts;
    for (const auto& b : objects.blocks)
      if (b.isPartition && b.partitionTable == disk.disk->objectPath) parts.push_back(&b);
    std::sort(parts.begin(), parts.end(), [](const UdisksBlock* x, const UdisksBlock* y) {
      return x->partitionNumber != y->partitionNumber ? x->partitionNumber < y->partitionNumber
                                                      : deviceOrder(x->device, y->device);
    });
    disk.volumes.insert(disk.volumes.end(), parts.begin(), parts.end());
  }
  return disks;
}

drive driveRecord(const UdisksObjects& objects, const RemovableDisk& disk) {
  drive d;
  d.ID = disk.disk->device;
  d.Size = disk.disk->size;
  d.SizeHuman = humanSize(d.Size);
  // A loop device has no drive object: its serial stays empty and its name comes from the device
  // path below.
  if (auto it = objects.drives.find(disk.disk->drive); it != objects.drives.end()) {
    // The trim removes the joining space when vendor or model is empty.
    d.Name = std::string(trimSpace(it->second.vendor + " " + it->second.model));
    d.Serial = std::string(trimSpace(it->second.serial));
  }
  if (d.Name.empty()) d.Name = baseName(d.ID);
  for (const UdisksBlock* volume : disk.volumes) {
    // The first volume with a usable mount point supplies the drive's single Mount. Further
    // mounted volumes do not show in this record; scanMounts adds them.
    auto mounted = std::find_if(volume->mountPoints.begin(), volume->mountPoints.end(),
                                [](const std::string& p) { return !trimSpace(p).empty(); });
    if (mounted != volume->mountPoints.end()) {
      d.Mount = *mounted;
      break;
    }
  }
  return d;
}

std::vector<drive> listDrives(const UdisksObjects& objects) {
  std::vector<drive> out;
  for (const auto& disk : removableDisks(objects)) out.push_back(driveRecord(objects, disk));
  return out;
}

std::vector<scanMount> scanMounts(const UdisksObjects& objects, const std::vector<drive>& listed) {
  MountList mounts;
  // The listing's mounts go in ahead of the snapshot's. The loops below then offer every mount
  // point of every volume, so the same pair can be added twice; what becomes of it is left to
  // MountList.
  for (const auto& d : listed) mounts.add(d.ID, d.Mount);
  for (const auto& disk : removableDisks(objects))
    for (const UdisksBlock* volume : disk.volumes)
      for (const auto& point : volume->mountPoints) mounts.add(disk.disk->device, point);
  return mounts.take();
}

bool mountBelongs(const UdisksObjects& objects, const drive& d) {
  for (const auto& disk : removableDisks(objects)) {
    // The mount point must lie on this very disk: the same path on another removable disk does not
    // count.
    if (disk.disk->device != d.ID) continue;
    for (const UdisksBlock* volume : disk.volumes)
      for (const auto& point : volume->mountPoints)
        if (point == d.Mount) return true;
  }
  return false;
}

// "/dev/sdb" and "/dev/loop0" pass; "/dev/mapper/x" fails on its second slash and "/dev/../sda" on
// its dots. "/dev/sdb1" passes as well, but erase then finds no whole disk of that name. The casts
// are needed because the character tests are undefined for negative values.
bool linuxDiskID(std::string_view id) {
  constexpr std::string_view prefix = "/dev/";
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  std::string_view name = id.substr(prefix.size());
  if (!std::islower(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c));
  });
}

Result<UdisksObjects> UdisksDrives::fetch() {
  auto bus = bus_.get();
  if (!bus) return fail(bus.error());
  auto reply = callMethod(bus->get(), kService, "/org/freedesktop/UDisks2",
                          "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                          "(a{oa{sa{sv}}})", timeouts_.list);
  if (!reply) return fail(Error(reply.error().kind, "udisks2: " + reply.error().message));
  UdisksObjects objects = parseManagedObjects(reply->get());
  objects.user = static_cast<std::uint32_t>(::getuid());
  return objects;
}

Result<std::vector<drive>> UdisksDrives::list() {
  auto objects = fetch();
  if (!objects) return fail(objects.error());
  return listDrives(*objects);
}

std::vector<scanMount> UdisksDrives::scanMounts(const std::optional<std::vector<drive>>* listed) {
  auto objects = fetch();
  if (!objects) {
    // The volumes of a listing already made are still worth searching.
    MountList mounts;
    if (listed && *listed)
      for (const auto& d : **listed) mounts.add(d.ID, d.Mount);
    return mounts.take();
  }
  // A null pointer means that no listing was handed in, and one is made from the snapshot below. A
  // pointer to an empty optional adds no listed drives, so the snapshot's own mounts remain. The
  // qualified name is needed because the method hides the free function.
  if (listed) return freedesktop::scanMounts(*objects, *listed ? **listed : std::vector<drive>{});
  return freedesktop::scanMounts(*objects, listDrives(*objects));
}

Status UdisksDrives::checkMount(const drive& d) {
  auto objects = fetch();
  // A failed fetch refuses the mount too: what cannot be confirmed does not pass.
  if (!objects || !mountBelongs(*objects, d))
    return fail("mounted volume does not belong to the chosen drive");
  return {};
}

namespace {

// The option builders return floating references, which the enclosing g_variant_new takes over, so
// the caller has nothing to release. A null argument stands for an empty array.
GVariant* noOptions() {
  return g_variant_new("a{sv}", nullptr);
}

GVariant* labelOption() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string("ZAVORIVA"));
  return g_variant_builder_end(&b);
}

// A desktop user may be asked by the system to allow the erase.
constexpr GDBusCallFlags kAsking = static_cast<GDBusCallFlags>(
    G_DBUS_CALL_FLAGS_NO_AUTO_START | G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION);

FormatResult failed(std::string output, std::string message, ErrorKind kind = ErrorKind::Other) {
  return FormatResult{std::move(output), fail(kind, std::move(message))};
}

// Unmounts one volume, never by force: a volume in use stays mounted, which
// is a failure of kind Refused.
Status unmountVolume(GDBusConnection* conn, const std::string& path,
                     std::chrono::milliseconds timeout) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      conn, kService, path.c_str(), kFilesystem, "Unmount", g_variant_new("(@a{sv})", noOptions()),
      nullptr, kAsking, static_cast<gint>(timeout.count()), nullptr, &raw));
  if (reply) return {};
  ErrorPtr error(raw);
  const std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error.get()),
                                                       g_free);
  if (name && std::string_view(name.get()) == "org.freedesktop.UDisks2.Error.DeviceBusy")
    return fail(ErrorKind::Refused, errorText(error.get()));
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT)
    return fail(ErrorKind::TimedOut, std::string(kTimedOut));
  return fail(errorText(error.get()));
}

// Puts back what an erase that stopped had unmounted; a failure is logged.
void remount(GDBusConnection* conn, const std::vector<const UdisksBlock*>& volumes,
             std::chrono::milliseconds timeout) {
  for (const UdisksBlock* volume : volumes) {
    auto mounted = callMethod(conn, kService, volume->objectPath.c_str(), kFilesystem, "Mount",
                              g_variant_new("(@a{sv})", noOptions()), "(s)", timeout, kAsking);
    if (!mounted)
      logf("FORMAT Linux remount failed volume=%q error=%q", volume->device,
           mounted.error().message);
  }
}

}  // namespace

FormatResult UdisksDrives::erase(const drive& d) {
  if (!linuxDiskID(d.ID)) return failed({}, "invalid Linux disk id");
  auto objects = fetch();
  if (!objects) return failed({}, objects.error().message);
  const auto disks = removableDisks(*objects);
  auto target = std::find_if(disks.begin(), disks.end(),
                             [&](const RemovableDisk& disk) { return disk.disk->device == d.ID; });
  if (target == disks.end()) return failed({}, std::string(kDriveGone), ErrorKind::NotFound);
  // The kernel's word on what the running system stands on, whatever udisks
  // says of the disk.
  auto system = systemBlockDevices();
  if (!system) return failed({}, system.error().message);
  if (auto held = system->find(blockDeviceNumber(d.ID)); held != system->end())
    return failed(
        {}, sprintf("ZANTO refuse d'effacer %s : le système l'utilise (%s)", d.ID, held->second));
  auto bus = bus_.get();
  if (!bus) return failed({}, bus.error().message);
  GDBusConnection* conn = bus->get();
  const std::string diskPath = target->disk->objectPath;

  // Every mounted volume first. One that a program still uses stays mounted
  // and stops the erase before anything is written; those unmounted before
  // it are mounted again.
  std::vector<const UdisksBlock*> unmounted;
  for (const UdisksBlock* volume : target->volumes) {
    if (volume->mountPoints.empty()) continue;
    auto unmount = unmountVolume(conn, volume->objectPath, timeouts_.unmount);
    if (unmount) {
      unmounted.push_back(volume);
      continue;
    }
    const Error& refused = unmount.error();
    const bool busy = refused.kind == ErrorKind::Refused;
    const std::string& point = volume->mountPoints.front();
    logf("FORMAT Linux unmount refused disk=%q volume=%q busy=%t error=%q", d.ID, point, busy,
         refused.message);
    remount(conn, unmounted, timeouts_.mount);
    if (busy)
      return failed({},
                    sprintf("un programme utilise la clé (%s) : fermez les fichiers et "
                            "dossiers ouverts dessus, puis réessayez ; rien n'a été effacé",
                            point),
                    ErrorKind::Refused);
    return failed({}, sprintf("démontage de %s impossible : %s ; rien n'a été effacé", point,
                              refused.message));
  }

  std::string output;
  auto table =
      callMethod(conn, kService, diskPath.c_str(), kBlock, "Format",
                 g_variant_new("(s@a{sv})", "gpt", noOptions()), nullptr, timeouts_.erase, kAsking);
  if (!table) return failed(output, table.error().message);
  output += "Created a GPT partition table on " + d.ID + "\n";

  std::string volumePath;
  auto partition =
      callMethod(conn, kService, diskPath.c_str(), kPartitionTable, "CreatePartitionAndFormat",
                 g_variant_new("(ttss@a{sv}s@a{sv})", guint64{1} << 20, guint64{0}, kBasicDataType,
                               "", noOptions(), "exfat", labelOption()),
                 "(o)", timeouts_.erase, kAsking);
  if (partition) {
    const gchar* made = nullptr;
    g_variant_get(partition->get(), "(&o)", &made);
    volumePath = made;
    output += "Formatted the partition as exFAT \"ZAVORIVA\"\n";
  } else {
    // Without partition support in the kernel the new partition never shows;
    // the whole disk then carries the volume.
    logf("FORMAT Linux fallback whole-disk disk=%q error=%q", d.ID, partition.error().message);
    auto whole = callMethod(conn, kService, diskPath.c_str(), kBlock, "Format",
                            g_variant_new("(s@a{sv})", "exfat", labelOption()), nullptr,
                            timeouts_.erase, kAsking);
    if (!whole)
      return failed(output, sprintf("%s; formatage du disque entier échoué: %s",
                                    partition.error().message, whole.error().message));
    volumePath = diskPath;
    output += "Partition refused (" + partition.error().message +
              "); formatted the whole disk as exFAT \"ZAVORIVA\"\n";
  }

  // The final mount may fail (a kernel without exFAT): the erase is done all
  // the same and the volume stays unmounted.
  auto mounted =
      callMethod(conn, kService, volumePath.c_str(), kFilesystem, "Mount",
                 g_variant_new("(@a{sv})", noOptions()), "(s)", timeouts_.mount, kAsking);
  if (mounted) {
    const gchar* at = nullptr;
    g_variant_get(mounted->get(), "(&s)", &at);
    output += std::string("Mounted at ") + at;
  } else {
    output += "Not mounted: " + mounted.error().message;
  }
  return FormatResult{std::string(trimSpace(output)), {}};
}

}  // namespace zanto::platform::freedesktop
