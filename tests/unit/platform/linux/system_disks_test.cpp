#include "platform/linux/system_disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace zanto::platform::freedesktop {
namespace {

namespace fs = std::filesystem;

class SystemDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zanto-sysdisks-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& path, const std::string& text) {
    const fs::path p = root_ / fs::path(path).relative_path();
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A block device as /sys shows it: its folder (below its whole disk's for
  // a partition), its number, and the link /sys/dev/block/MAJ:MIN.
  void device(const std::string& name, const std::string& number, const std::string& disk = "") {
    const std::string dir = "/sys/devices/virtual/block/" + (disk.empty() ? "" : disk + "/") + name;
    put(dir + "/dev", number + "\n");
    if (!disk.empty()) put(dir + "/partition", "1\n");
    fs::create_directories(root_ / "sys/class/block");
    fs::create_symlink(root_ / dir.substr(1), root_ / "sys/class/block" / name);
    fs::create_directories(root_ / "sys/dev/block");
    fs::create_symlink(root_ / dir.substr(1), root_ / "sys/dev/block" / number);
  }
  void builtOn(const std::string& name, const std::string& under) {
    const fs::path dir = fs::canonical(root_ / "sys/class/block" / name);
    fs::create_directories(dir / "slaves");
    fs::create_symlink(fs::canonical(root_ / "sys/class/block" / under), dir / "slaves" / under);
  }

  fs::path root_;
};

// The disks under "/", "/boot", "/home", "/usr", "/var" and swap, through
// partitions, device-mapper, loop devices and a FUSE or btrfs mount that has
// no number of its own; a stick mounted anywhere else is not one of them.
TEST_F(SystemDisks, EveryDiskTheSystemStandsOnWhateverItIsBuiltOf) {
  device("sda", "8:0");
  device("sda2", "8:2", "sda");
  device("sdb", "8:16");
  device("sdb1", "8:17", "sdb");
  device("sdc", "8:32");
  device("sdc1", "8:33", "sdc");
  device("sdd", "8:48");
  device("sde", "8:64");
  device("sde1", "8:65", "sde");
  device("sdf", "8:80");
  device("sdf1", "8:81", "sdf");
  device("dm-0", "253:0");
  builtOn("dm-0", "sdf1");
  fs::create_directories(root_ / "dev/mapper");
  put("/dev/dm-0", "");
  fs::create_symlink("../dm-0", root_ / "dev/mapper/vg-home");
  // /usr from a squashfs image on a loop device, the image on the disk of
  // the fixture's own folder.
  device("loop0", "7:0");
  put("/images/usr.img", "image");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "images/usr.img").c_str(), &st), 0);
  const std::string imageFs =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  put("/sys/devices/virtual/block/loop0/loop/backing_file", "/images/usr.img (deleted)\n");
  const bool imageFsHasNumber = major(st.st_dev) != 0;
  if (imageFsHasNumber) device("sdg", imageFs);

  put("/proc/self/mountinfo",
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "23 22 0:45 / /home rw,relatime shared:2 - btrfs /dev/mapper/vg-home rw\n"
      "24 22 7:0 / /usr ro shared:3 - squashfs /dev/loop0 ro\n"
      "25 22 8:17 / /media/alice/KEYS rw,nosuid - exfat /dev/sdb1 rw\n"
      "26 22 0:50 / /var rw - fuse /dev/sdd rw\n"
      "27 22 8:65 / /mnt/with\\040space rw - ext4 /dev/sde1 rw\n"
      "28 22 0:51 / /boot rw - autofs systemd-1 rw\n");
  put("/proc/swaps",
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/sdc1                               partition\t1048572\t\t0\t\t-2\n");

  const auto found = systemBlockDevices(root_.string());
  ASSERT_TRUE(found) << found.error().message;
  const auto& held = *found;
  std::map<std::string, std::string> want = {
      {"8:2", "/"},
      {"8:0", "/"},
      {"253:0", "/home"},
      {"8:81", "/home"},
      {"8:80", "/home"},
      {"7:0", "/usr"},
      {"8:48", "/var"},
      {"8:33", "swap /dev/sdc1"},
      {"8:32", "swap /dev/sdc1"},
  };
  if (imageFsHasNumber) want.emplace(imageFs, "/usr");
  EXPECT_EQ(held, want);
  EXPECT_FALSE(held.contains("8:16")) << "the stick mounted under /media";
  EXPECT_FALSE(held.contains("8:64")) << "a disk mounted elsewhere";

  EXPECT_EQ(blockDeviceNumber("/dev/sdb", root_.string()), "8:16");
  EXPECT_EQ(blockDeviceNumber("/dev/mapper/vg-home", root_.string()), "253:0");
  EXPECT_EQ(blockDeviceNumber("/dev/nosuch", root_.string()), "");
}

// A mount table that cannot be read says nothing of the disks: an error.
TEST_F(SystemDisks, AMountTableThatCannotBeReadIsAnError) {
  auto found = systemBlockDevices(root_.string());
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message.find("/proc/self/mountinfo"), std::string::npos);
}

}  // namespace
}  // namespace zanto::platform::freedesktop
