#include "platform/linux/udisks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include "support/test_paths.h"

namespace zanto::platform::freedesktop {
namespace {

UdisksObjects fixture(const char* name) {
  std::ifstream in(std::string(::zanto::testing::fixturesDir()) + "/udisks/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parseManagedObjectsText(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : UdisksObjects{};
}

// A desk with a USB stick of two partitions, the system's own disk, a DVD
// drive, an empty card reader and loop devices of every kind: only what a
// file manager offers as removable is listed, in device order.
TEST(Udisks, ListsTheRemovableWholeDisksAFileManagerOffers) {
  const UdisksObjects objects = fixture("desk.gvariant");
  const auto drives = listDrives(objects);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].ID, "/dev/loop2");
  EXPECT_EQ(drives[0].Name, "loop2");
  EXPECT_EQ(drives[0].Mount, "");
  EXPECT_EQ(drives[0].Serial, "");
  EXPECT_EQ(drives[1].ID, "/dev/loop10");
  EXPECT_EQ(drives[1].Mount, "/media/alice/KEYS ") << "the mount point's exact bytes";
  EXPECT_EQ(drives[2].ID, "/dev/sdc");
  EXPECT_EQ(drives[2].Name, "SanDisk Ultra");
  EXPECT_EQ(drives[2].Serial, "4C530001230711116452");
  EXPECT_EQ(drives[2].Size, 15376000000);
  EXPECT_EQ(drives[2].SizeHuman, "15.4 GB");
  EXPECT_EQ(drives[2].Mount, "/media/alice/ZAVORIVA") << "the first partition by number";
}

TEST(Udisks, SearchesTheListedMountsFirstThenEveryOtherVolumeOfThoseDrives) {
  const UdisksObjects objects = fixture("desk.gvariant");
  const auto mounts = scanMounts(objects, listDrives(objects));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : mounts) got.emplace_back(m.DriveID, m.Mount);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/dev/loop10", "/media/alice/KEYS"},
      {"/dev/sdc", "/media/alice/ZAVORIVA"},
      {"/dev/sdc", "/media/alice/DATA"},
      {"/dev/sdc", "/mnt/data"},
  };
  EXPECT_EQ(got, want) << "never the system disk, the DVD or a system loop device";
  // Without a listing (it failed), the volumes are still found.
  EXPECT_EQ(scanMounts(objects, {}).size(), 4u);
}

TEST(Udisks, AMountBelongsOnlyToTheDriveWhoseVolumeHasIt) {
  const UdisksObjects objects = fixture("desk.gvariant");
  struct Case {
    const char* id;
    const char* mount;
    bool belongs;
  } cases[] = {
      {"/dev/sdc", "/media/alice/DATA", true},         {"/dev/sdc", "/mnt/data", true},
      {"/dev/sdc", "/media/alice/DATA/", false},       {"/dev/sdc", "/", false},
      {"/dev/loop10", "/media/alice/ZAVORIVA", false}, {"/dev/loop10", "/media/alice/KEYS", false},
      {"/dev/loop10", "/media/alice/KEYS ", true},     {"/dev/loop3", "/snap/core/1", false},
  };
  for (const auto& c : cases) {
    drive d;
    d.ID = c.id;
    d.Mount = c.mount;
    EXPECT_EQ(mountBelongs(objects, d), c.belongs) << c.id << " " << c.mount;
  }
}

// Captured from udisks 2.9 for a loop device that a user set up on an empty
// image.
TEST(Udisks, ReadsWhatTheRealServiceSaysOfABlankLoopDevice) {
  const auto drives = listDrives(fixture("loop-blank.gvariant"));
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].ID, "/dev/loop0");
  EXPECT_EQ(drives[0].Size, 83886080);
  EXPECT_EQ(drives[0].SizeHuman, "83.9 MB");
  EXPECT_EQ(drives[0].Mount, "");
}

// Captured from udisks 2.9.4: a loop device the user 1001 set up with
// "udisksctl loop-setup" (udisks hints it "system" all the same), one root
// set up, and an empty one.
TEST(Udisks, ALoopDeviceTheUserSetUpIsTheirsWhateverUdisksHints) {
  UdisksObjects objects = fixture("user-loops.gvariant");
  struct Case {
    std::optional<std::uint32_t> user;
    std::vector<std::string> listed;
  } cases[] = {
      {1001, {"/dev/loop0"}},
      {1002, {}},
      {0, {}},  // root's own loop devices are the system's
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    objects.user = c.user;
    std::vector<std::string> ids;
    for (const auto& d : listDrives(objects)) ids.push_back(d.ID);
    EXPECT_EQ(ids, c.listed) << (c.user ? std::to_string(*c.user) : "nobody");
  }
  objects.user = 1001;
  const auto drives = listDrives(objects);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].Mount, "/media/zanto-e2e/KEYS");
  EXPECT_EQ(drives[0].Size, 83886080);
}

// What a stick holds before an erase: every volume udisks shows for it, a
// mounted one with its mount point; the partition udisks hides is the
// system's; a partition with nothing udisks recognises holds nothing.
TEST(Udisks, TheVolumesOfADiskAreItsFileSystemsAndWhateverElseUdisksNames) {
  const UdisksObjects desk = fixture("desk.gvariant");
  auto sdc = diskVolumes(desk, "/dev/sdc");
  ASSERT_TRUE(sdc);
  ASSERT_EQ(sdc->size(), 2u);
  EXPECT_EQ((*sdc)[0].ID, "/dev/sdc1");
  EXPECT_EQ((*sdc)[0].Mount, "/media/alice/ZAVORIVA");
  EXPECT_EQ((*sdc)[1].Mount, "/media/alice/DATA") << "the first mount point of several";
  auto loop10 = diskVolumes(desk, "/dev/loop10");
  ASSERT_TRUE(loop10);
  ASSERT_EQ(loop10->size(), 1u) << "a whole-disk file system";
  EXPECT_EQ((*loop10)[0].Mount, "/media/alice/KEYS ");
  EXPECT_EQ(diskVolumes(desk, "/dev/loop2").value_or(std::vector<diskVolume>{{}}).size(), 0u)
      << "a blank loop device";
  EXPECT_FALSE(diskVolumes(desk, "/dev/nvme0n1")) << "the system's disk is no removable disk";

  auto stick = parseManagedObjectsText(R"(({
    '/org/freedesktop/UDisks2/block_devices/loop5': {
      'org.freedesktop.UDisks2.Loop': {'BackingFile': <b'/home/alice/mac.img'>},
      'org.freedesktop.UDisks2.Block': {'Device': <b'/dev/loop5'>, 'Size': <uint64 1000000000>,
        'Drive': <objectpath '/'>, 'HintSystem': <false>, 'HintIgnore': <false>, 'IdType': <''>},
      'org.freedesktop.UDisks2.PartitionTable': {'Type': <'gpt'>}},
    '/org/freedesktop/UDisks2/block_devices/loop5p1': {
      'org.freedesktop.UDisks2.Block': {'Device': <b'/dev/loop5p1'>, 'Size': <uint64 209715200>,
        'Drive': <objectpath '/'>, 'HintSystem': <false>, 'HintIgnore': <true>, 'IdType': <'vfat'>},
      'org.freedesktop.UDisks2.Partition': {'Table': <objectpath '/org/freedesktop/UDisks2/block_devices/loop5'>, 'Number': <uint32 1>},
      'org.freedesktop.UDisks2.Filesystem': {'MountPoints': <@aay []>}},
    '/org/freedesktop/UDisks2/block_devices/loop5p2': {
      'org.freedesktop.UDisks2.Block': {'Device': <b'/dev/loop5p2'>, 'Size': <uint64 300000000>,
        'Drive': <objectpath '/'>, 'HintSystem': <false>, 'HintIgnore': <false>, 'IdType': <'ext4'>},
      'org.freedesktop.UDisks2.Partition': {'Table': <objectpath '/org/freedesktop/UDisks2/block_devices/loop5'>, 'Number': <uint32 2>},
      'org.freedesktop.UDisks2.Filesystem': {'MountPoints': <@aay []>}},
    '/org/freedesktop/UDisks2/block_devices/loop5p3': {
      'org.freedesktop.UDisks2.Block': {'Device': <b'/dev/loop5p3'>, 'Size': <uint64 300000000>,
        'Drive': <objectpath '/'>, 'HintSystem': <false>, 'HintIgnore': <false>, 'IdType': <'crypto_LUKS'>},
      'org.freedesktop.UDisks2.Partition': {'Table': <objectpath '/org/freedesktop/UDisks2/block_devices/loop5'>, 'Number': <uint32 3>}},
    '/org/freedesktop/UDisks2/block_devices/loop5p4': {
      'org.freedesktop.UDisks2.Block': {'Device': <b'/dev/loop5p4'>, 'Size': <uint64 100000000>,
        'Drive': <objectpath '/'>, 'HintSystem': <false>, 'HintIgnore': <false>, 'IdType': <''>},
      'org.freedesktop.UDisks2.Partition': {'Table': <objectpath '/org/freedesktop/UDisks2/block_devices/loop5'>, 'Number': <uint32 4>}}
  },))");
  ASSERT_TRUE(stick) << stick.error().message;
  auto volumes = diskVolumes(*stick, "/dev/loop5");
  ASSERT_TRUE(volumes);
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& v : *volumes) got.emplace_back(v.ID, v.Mount, v.Content);
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"/dev/loop5p2", "", true}, {"/dev/loop5p3", "", true}, {"/dev/loop5p4", "", false}};
  EXPECT_EQ(got, want);
}

TEST(Udisks, AReplyThatIsNotAnObjectTreeIsAnError) {
  EXPECT_FALSE(parseManagedObjectsText("({'x': 1},)"));
  EXPECT_FALSE(parseManagedObjectsText(""));
  EXPECT_TRUE(listDrives(parseManagedObjects(nullptr)).empty());
}

TEST(Udisks, OnlyAWholeDiskNameIsAnIdentifier) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"/dev/sdb", true},           {"/dev/loop12", true}, {"/dev/mmcblk0", true},
      {"/dev/nvme0n1", true},       {"/dev/", false},      {"/dev/sdb/../sda", false},
      {"/dev/disk/by-id/x", false}, {"dev/sdb", false},    {"/dev/SDB", false},
      {"/dev/sdb ", false},         {"/dev/0", false},     {"/dev/sd-b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linuxDiskID(c.id), c.ok) << c.id;
}

// Nothing is touched for an identifier that is not a whole disk's, and the
// system bus is not even asked.
TEST(Udisks, EraseRefusesABadIdentifierBeforeAnyCall) {
  UdisksDrives drives;
  drive d;
  d.ID = "/dev/sdc1;reboot";
  d.Size = 64000000;
  FormatResult r = drives.erase(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.outcome.error().message, "invalid Linux disk id");
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace zanto::platform::freedesktop
