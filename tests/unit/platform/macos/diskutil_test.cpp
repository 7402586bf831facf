#include "platform/macos/diskutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "core/text_format.h"
#include "media/drives.h"
#include "platform/ports.h"
#include "support/macsim_env.h"
#include "support/test_paths.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

// Read as binary so that carriage returns and odd bytes reach the parsers unchanged. A file that
// cannot be opened gives an empty text, and the checks on the parsed values then fail.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(::zanto::testing::fixturesDir()) + "/diskutil/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DiskutilList, ExternalDisksWithTheirPartitionsInOrder) {
  auto disks = diskutil::parseExternalList(fixture("list_external.txt"));
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].ID, "/dev/disk4");
  EXPECT_EQ(disks[0].Partitions, (std::vector<std::string>{"/dev/disk4s1", "/dev/disk4s2"}));
  EXPECT_EQ(disks[1].ID, "/dev/disk6");
  // A partition name with blanks and digits still yields the identifier.
  EXPECT_EQ(disks[1].Partitions, (std::vector<std::string>{"/dev/disk6s1"}));
  EXPECT_EQ(disks[2].ID, "/dev/disk10");
  // A disk without partitions is still listed, with an empty partition list.
  EXPECT_TRUE(disks[2].Partitions.empty());
}

TEST(DiskutilList, LinesThatOpenOrFeedNoDisk) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  // In the disk8 text only the last line counts. The first names a whole disk, the second has text
  // after the identifier, the third ends in a letter, and the fourth does not start with a number;
  // blanks after the identifier are allowed. Lines under a header of another kind are dropped and
  // are not added to an earlier disk.
  const Case cases[] = {
      {"partition before any header is ignored",
       "   1:  Microsoft Basic Data KEYS  15.8 GB   disk3s1\n"
       "/dev/disk4 (external, physical):\n"
       "   1:  Microsoft Basic Data KEYS  15.8 GB   disk4s1\n",
       {{"/dev/disk4", {"/dev/disk4s1"}}}},
      {"header matched on the trimmed line",
       "   /dev/disk5 (external, physical):  \r\n   1: EFI EFI 209.7 MB disk5s1\r\n",
       {{"/dev/disk5", {"/dev/disk5s1"}}}},
      {"other headers open no disk",
       "/dev/disk0 (internal, physical):\n   1: EFI EFI 314.6 MB disk0s1\n"
       "/dev/disk7 (disk image):\n   1: Apple_HFS X 1.0 GB disk7s1\n",
       {}},
      {"the whole-disk line and a trailing name are not partitions",
       "/dev/disk8 (external, physical):\n"
       "   0:  GUID_partition_scheme  *16.0 GB  disk8\n"
       "   1:  Microsoft Basic Data disk8s1 backup  15.8 GB\n"
       "   2:  Microsoft Basic Data data  15.8 GB  disk8s2x\n"
       "   x:  Microsoft Basic Data data  15.8 GB  disk8s3\n"
       "   3:  Microsoft Basic Data data  15.8 GB  disk8s4   \n",
       {{"/dev/disk8", {"/dev/disk8s4"}}}},
      {"a header needs the colon",
       "/dev/disk9 (external, physical)\n   1: EFI EFI 1 MB disk9s1\n",
       {}},
  };
  for (const auto& c : cases) {
    auto disks = diskutil::parseExternalList(c.text);
    // Flattened into pairs, which compare with the expected list directly.
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& d : disks) got.emplace_back(d.ID, d.Partitions);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The hand-written matchers against the patterns themselves, over lines
// built from the pieces that decide a match.
TEST(DiskutilPatterns, AgreeWithTheRegularExpressions) {
  // These patterns are the reference: whoever changes a matcher on purpose has to change its
  // pattern here too.
  const std::regex header(R"(^/dev/(disk[0-9]+) \(external, physical\):)");
  const std::regex partition(R"(^\s*[0-9]+:.*\s+(disk[0-9]+s[0-9]+)\s*$)");
  const std::regex size(R"(\(([0-9]+) Bytes\))");
  const std::vector<std::string> pieces = {"   ",       " ",
                                           "\t",        "\r",
                                           "\v",        "\n",
                                           "1",         "42",
                                           ":",         "disk",
                                           "4",         "s",
                                           "2",         "x",
                                           "EFI",       "(",
                                           ")",         " Bytes)",
                                           "Bytes",     "/dev/",
                                           "/dev/disk", " (external, physical):",
                                           "é",         "*16.0 GB"};
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(20240607);
  // Returns the first group of the first match, or nothing, which is the shape the matchers return
  // as well.
  auto regexCapture = [](const std::regex& re, const std::string& s) -> std::optional<std::string> {
    std::smatch m;
    if (!std::regex_search(s, m, re)) return std::nullopt;
    return m[1].str();
  };
  for (int n = 0; n < 20000; ++n) {
    std::string line;
    // Appends between zero and "most" pieces, both included.
    auto some = [&](int most) {
      int count = static_cast<int>(rng() % static_cast<unsigned>(most + 1));
      for (int k = 0; k < count; ++k) line += pieces[rng() % pieces.size()];
    };
    // Even rounds join pieces freely. Those seldom form a whole partition line, so odd rounds
    // start from the right shape and disturb it, which exercises matches and near misses.
    if (n % 2 == 0) {
      some(8);
    } else {  // shaped like a partition line, with random pieces in each place
      some(1);
      line += "1:";
      some(4);
      line += " disk";
      some(2);
      line += "s2";
      some(2);
    }
    EXPECT_EQ(diskutil::matchPartitionLine(line), regexCapture(partition, line)) << quote(line);
    EXPECT_EQ(diskutil::matchDiskHeader(line), regexCapture(header, line)) << quote(line);
    EXPECT_EQ(diskutil::matchSizeBytes(line), regexCapture(size, line)) << quote(line);
  }
}

TEST(DiskutilPatterns, VeryLongLinesDoNotOverflowTheStack) {
  // Two million characters lie between the number and the identifier. A matcher that recursed once
  // per character, as some regular expression libraries do, would run out of stack here.
  std::string line = "   1:" + std::string(2000000, 'a') + " disk4s2";
  EXPECT_EQ(diskutil::matchPartitionLine(line), "disk4s2");
  // A number with a million digits fits no integer and gives 0.
  EXPECT_EQ(diskutil::parseDiskSize("(" + std::string(1000000, '9') + " Bytes)"), 0);
}

TEST(DiskutilList, PartitionNamesOfAnyListing) {
  // One flat list across all disks, with names that lack the "/dev/" prefix, unlike the partitions
  // of the external listing.
  EXPECT_EQ(diskutil::parsePartitionNames(fixture("list_external.txt")),
            (std::vector<std::string>{"disk4s1", "disk4s2", "disk6s1"}));
  EXPECT_TRUE(diskutil::parsePartitionNames("/dev/disk4 (external, physical):\n").empty());
}

TEST(DiskutilInfo, FieldsOfRealOutput) {
  // Not const, because the square brackets used below may insert a missing key. The field helper
  // reads without that and gives an empty text when there is no value.
  auto whole = diskutil::parseInfo(fixture("info_whole_disk.txt"));
  EXPECT_EQ(whole["Device / Media Name"], "SanDisk 3.2Gen1");
  EXPECT_EQ(whole["Part of Whole"], "disk4");
  EXPECT_EQ(whole["Content (IOContent)"], "GUID_partition_scheme");
  EXPECT_EQ(whole["Disk / Partition UUID"], "2A7C1E90-5B3D-4F1A-9C42-7E0D1B6A3F55");
  EXPECT_EQ(diskutil::parseDiskSize(whole["Disk Size"]), 30752636928);
  // This output has no usable Internal value, which is why the device location on the next line
  // has to serve as the other sign of an external disk.
  EXPECT_EQ(diskutil::field(whole, "Internal"), "");
  EXPECT_EQ(diskutil::field(whole, "Device Location"), "External");

  auto volume = diskutil::parseInfo(fixture("info_volume.txt"));
  EXPECT_EQ(volume["Mount Point"], "/Volumes/ZAVORIVA");
  EXPECT_EQ(volume["Protocol"], "USB");
}

TEST(DiskutilInfo, LineSplitting) {
  struct Case {
    const char* text;
    DiskInfo want;
  };
  // A line is split at its first colon, so "SanDisk: Cruzer" keeps its own. A line without a colon
  // or with nothing before it is skipped, a repeated key keeps its last value, and a key without a
  // value is stored as empty.
  const Case cases[] = {
      {"   Device / Media Name:   SanDisk: Cruzer  \n",
       {{"Device / Media Name", "SanDisk: Cruzer"}}},
      {":leading colon\nno colon here\n\n", {}},
      {"Protocol: USB\nProtocol:  SATA \n", {{"Protocol", "SATA"}}},
      {"Mount Point:\n", {{"Mount Point", ""}}},
      {"\tInternal:\tNo\r\n", {{"Internal", "No"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diskutil::parseInfo(c.text), c.want) << c.text;
}

TEST(DiskutilInfo, MountPointKeepsItsExactBytes) {
  struct Case {
    const char* name;
    std::string text, mount;
  };
  // The mount point is the exception to trimming, because blanks and line feeds can be part of a
  // volume's name. A trailing blank stays, and a name broken by a line feed goes on to the next
  // line. A carriage return before the line feed is cut off. "Not mounted" is returned as it
  // stands, so the caller has to treat it as no mount.
  const Case cases[] = {
      {"trailing blank of the name", "   Mount Point:               /Volumes/KEYS \n",
       "/Volumes/KEYS "},
      {"leading blank of the name", "   Mount Point:               /Volumes/ KEYS\n",
       "/Volumes/ KEYS"},
      {"line feed in the name",
       "   Mount Point:               /Volumes/KE\nYS\n\n   Partition Type:            x\n",
       "/Volumes/KE\nYS"},
      {"carriage return ends the line", "   Mount Point:               /Volumes/K\r\n",
       "/Volumes/K"},
      {"not mounted", "   Mount Point:               Not mounted\n", "Not mounted"},
      {"nothing", "   Mount Point:   \n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diskutil::field(diskutil::parseInfo(c.text), "Mount Point"), c.mount) << c.name;
  // A listing line broken by a line feed in a volume name still names its partition.
  auto disks = diskutil::parseExternalList(
      "/dev/disk4 (external, physical):\n"
      "   1:       Microsoft Basic Data KE\nYS                    15.8 GB    disk4s1\n"
      "   2:       Microsoft Basic Data B                       1.0 GB     disk4s2\n");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].Partitions, (std::vector<std::string>{"/dev/disk4s1", "/dev/disk4s2"}));
}

TEST(DiskutilInfo, DiskSizeTakesTheFirstByteCount) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // Only plain digits between the bracket and " Bytes" count, and the first such group wins. A
  // sign, a comma, a missing count and a number too large for 64 bits all give 0. Zero therefore
  // stands for an unknown size as well.
  const Case cases[] = {
      {"16.0 GB (16008609792 Bytes) (exactly 31266816 512-Byte-Units)", 16008609792},
      {"4.0 TB (4000000000000 Bytes)", 4000000000000},
      {"16.0 GB", 0},
      {"", 0},
      {"0 B (0 Bytes) (exactly 0 512-Byte-Units)", 0},
      {"(12 Bytes) (34 Bytes)", 12},
      {"(-5 Bytes)", 0},
      {"(1,024 Bytes)", 0},
      {"(99999999999999999999 Bytes)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(diskutil::parseDiskSize(c.value), c.want) << c.value;
}

TEST(DriveJson, MembersInOrderWithEmptyOnesLeftOut) {
  drive full{"/dev/disk4", "SanDisk", "UUID-1", 16000000000, "16.0 GB", "/Volumes/KEYS"};
  EXPECT_EQ(encodeJSON(toJson(full)),
            R"({"id":"/dev/disk4","name":"SanDisk","serial":"UUID-1","size":16000000000,)"
            R"("size_human":"16.0 GB","mount":"/Volumes/KEYS"})");
  // The empty serial and mount are left out of the object instead of being written as empty texts.
  // Sizes use decimal units, so 64,000,000 bytes read as 64.0 MB.
  drive bare{"/dev/disk5", "disk5", "", 64000000, "64.0 MB", ""};
  EXPECT_EQ(encodeJSON(toJson(bare)),
            R"({"id":"/dev/disk5","name":"disk5","size":64000000,"size_human":"64.0 MB"})");
}

TEST(ScanMountRule, TrimsCleansAndKeepsTheFirstOfEachPath) {
  // Paths are trimmed and cleaned before they are compared. "/Volumes//KEYS" equals the first
  // entry, so disk9 is dropped and the path stays with disk4. "/Volumes/./a/../B" becomes
  // "/Volumes/B", which makes the disk6 entry a repeat of disk5's. Blank paths add nothing.
  diskutil::MountList list;
  list.add("/dev/disk4", "  /Volumes/KEYS/  ");
  list.add("/dev/disk9", "/Volumes//KEYS");
  list.add("/dev/disk5", "");
  list.add("/dev/disk5", " \t ");
  list.add("/dev/disk5", "/Volumes/./a/../B");
  list.add("/dev/disk6", "/Volumes/B/.");
  auto got = list.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].DriveID, "/dev/disk4");
  EXPECT_EQ(got[0].Mount, "/Volumes/KEYS");
  EXPECT_EQ(got[1].DriveID, "/dev/disk5");
  EXPECT_EQ(got[1].Mount, "/Volumes/B");
}

TEST(VolumeRule, ExternalAcceptedProtocolsAndTheirWholeDisk) {
  struct Case {
    const char* name;
    DiskInfo info;
    std::optional<std::string> want;
  };
  // A volume counts as external when Internal is exactly "No" or the trimmed location is
  // "External"; with neither field it is refused, even on USB. The protocol can then still rule it
  // out, but a missing one does not. No value means refused, while an empty text means accepted
  // with no disk known, so callers must not confuse the two. "Part of Whole" gets "/dev/" in front
  // unless it already has it, and without it the device node is used as it is.
  const Case cases[] = {
      {"internal no", {{"Internal", "No"}, {"Part of Whole", "disk4"}}, "/dev/disk4"},
      {"location external",
       {{"Device Location", " External "}, {"Part of Whole", "disk4"}},
       "/dev/disk4"},
      {"internal yes", {{"Internal", "Yes"}, {"Part of Whole", "disk4"}}, std::nullopt},
      {"neither field", {{"Part of Whole", "disk4"}, {"Protocol", "USB"}}, std::nullopt},
      {"internal not exactly no",
       {{"Internal", "No (virtual)"}, {"Part of Whole", "disk4"}},
       std::nullopt},
      {"location internal",
       {{"Device Location", "Internal"}, {"Part of Whole", "disk4"}},
       std::nullopt},
      {"usb", {{"Internal", "No"}, {"Protocol", "USB"}, {"Part of Whole", "disk4"}}, "/dev/disk4"},
      {"secure digital",
       {{"Internal", "No"}, {"Protocol", "Secure Digital"}, {"Part of Whole", "disk4"}},
       "/dev/disk4"},
      {"thunderbolt",
       {{"Internal", "No"}, {"Protocol", "Thunderbolt"}, {"Part of Whole", "d"}},
       "/dev/d"},
      {"sata",
       {{"Internal", "No"}, {"Protocol", "SATA"}, {"Part of Whole", "disk4"}},
       std::nullopt},
      {"pci-express",
       {{"Internal", "No"}, {"Protocol", "PCI-Express"}, {"Part of Whole", "disk4"}},
       std::nullopt},
      {"disk image",
       {{"Internal", "No"}, {"Protocol", "Disk Image"}, {"Part of Whole", "disk4"}},
       std::nullopt},
      {"whole disk already a device path",
       {{"Internal", "No"}, {"Part of Whole", " /dev/disk6 "}},
       "/dev/disk6"},
      {"no whole disk: device node as it is",
       {{"Internal", "No"}, {"Part of Whole", " "}, {"Device Node", " /dev/disk7s1 "}},
       "/dev/disk7s1"},
      {"no whole disk and no node", {{"Internal", "No"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(diskutil::externalVolumeDrive(c.info), c.want) << c.name;
}

// Through the simulated Mac's diskutil.
class Drives : public testing::MacsimEnv {
 protected:
  // Limits for the listing and info calls, short enough to let the tests with hanging commands
  // finish soon.
  static diskutil::Timeouts shortTimeouts() {
    return {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
  }
};

TEST_F(Drives, ListsOnlyQualifyingDisksInListingOrder) {
  plug({"--volume", "KEYS", "--name", "SanDisk Cruzer", "--size", "16008609792"});  // disk4
  plug({"--internal", "--volume", "INSIDE"});                                       // disk5
  plug({"--no-size", "--volume", "NOSIZE"});                                        // disk6
  plug({"--name", "", "--no-uuid", "--size", "64000000"});                          // disk7
  plug({"--info-error", "Could not find disk: disk8"});                             // disk8
  plug({"--image", "--volume", "IMAGE"});                                           // disk9
  plug({"--volume", "LATE", "--unmounted", "--protocol", "SATA"});                  // disk10

  auto drives = platform::drives().list();
  ASSERT_TRUE(drives) << drives.error().message;
  ASSERT_EQ(drives->size(), 3u);
  const drive& a = (*drives)[0];
  EXPECT_EQ(a.ID, "/dev/disk4");
  EXPECT_EQ(a.Name, "SanDisk Cruzer");
  EXPECT_EQ(a.Size, 16008609792);
  EXPECT_EQ(a.SizeHuman, "16.0 GB");
  EXPECT_EQ(a.Mount, volumesDir() + "/KEYS");
  EXPECT_FALSE(a.Serial.empty());
  const drive& b = (*drives)[1];
  EXPECT_EQ(b.ID, "/dev/disk7");
  EXPECT_EQ(b.Name, "disk7");
  EXPECT_EQ(b.SizeHuman, "64.0 MB");
  EXPECT_EQ(encodeJSON(toJson(b)),
            R"({"id":"/dev/disk7","name":"disk7","size":64000000,"size_human":"64.0 MB"})");
  const drive& c = (*drives)[2];
  EXPECT_EQ(c.ID, "/dev/disk10");
  EXPECT_EQ(c.Mount, "");  // its only volume is not mounted
}

TEST_F(Drives, FirstMountedPartitionGivesTheMountAndTheOtherComesThroughVolumes) {
  std::string disk = plug({"--volume", "ONE", "--volume", "TWO"});
  auto drives = platform::drives().list();
  ASSERT_TRUE(drives);
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].Mount, volumesDir() + "/ONE");
  // Only partitions up to the first mounted one are asked about.
  EXPECT_EQ(callsOf("diskutil", "info").size(), 3u);  // disk4, disk4s1 (EFI), disk4s2

  auto mounts = platform::drives().scanMounts(nullptr);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].DriveID, disk);
  EXPECT_EQ(mounts[0].Mount, volumesDir() + "/ONE");
  EXPECT_EQ(mounts[1].DriveID, disk);
  EXPECT_EQ(mounts[1].Mount, volumesDir() + "/TWO");
}

TEST_F(Drives, VolumeNamesKeepTheirBytes) {
  // Names that differ by a trailing blank, carry a line feed, or are not
  // UTF-8: each disk keeps its own mount, and the check of a drive's mount
  // tells them apart.
  const std::string a = plug({"--volume", "KEYS"});
  const std::string b = plug({"--volume", "KEYS "});
  const std::string c = plug({"--volume", "KE\nYS"});
  const std::string d = plug({"--volume", "Cl\xe9"});
  auto drives = platform::drives().list();
  ASSERT_TRUE(drives);
  std::map<std::string, std::string> mounts;
  for (const auto& dr : *drives) mounts[dr.ID] = dr.Mount;
  EXPECT_EQ(mounts[a], volumesDir() + "/KEYS");
  EXPECT_EQ(mounts[b], volumesDir() + "/KEYS ");
  EXPECT_EQ(mounts[c], volumesDir() + "/KE\nYS");
  EXPECT_EQ(mounts[d], volumesDir() + "/Cl\xe9");
  for (const auto& dr : *drives) EXPECT_TRUE(platform::drives().checkMount(dr)) << dr.ID;
  drive moved = *findDrive(b);
  moved.Mount = mounts[a];
  auto refused = platform::drives().checkMount(moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "mounted volume does not belong to the chosen drive");
  auto scan = platform::drives().scanMounts(nullptr);
  EXPECT_EQ(scan.size(), 4u);
}

TEST_F(Drives, FindDriveMatchesTheWholeIdentifierOnly) {
  plug({"--number", "20", "--volume", "K"});
  auto found = findDrive("/dev/disk20");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "/dev/disk20");
  for (const char* id : {"/dev/disk2", "disk20", "/dev/disk20s2", "/dev/disk200", ""}) {
    auto missing = findDrive(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().message, "removable drive not found or no longer removable") << id;
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << id;
  }
}

TEST_F(Drives, ListingFailuresComeBackUnchanged) {
  plug({"--volume", "K"});
  setFault("diskutil-fail", "list");
  macsim({"fault", "set", "diskutil-fail-text", "Unable to list disks"});
  auto drives = platform::drives().list();
  ASSERT_FALSE(drives);
  EXPECT_EQ(drives.error().message, "exit status 1: Unable to list disks");
  auto found = findDrive("/dev/disk4");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "exit status 1: Unable to list disks");
  EXPECT_TRUE(callsOf("diskutil", "info").empty());
  // The volume is still found under /Volumes.
  auto mounts = platform::drives().scanMounts(nullptr);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].DriveID, "/dev/disk4");
}

TEST_F(Drives, TimeOuts) {
  // This disk becomes disk4 and only its info call hangs, so the listing can still name it.
  plug({"--volume", "SLOW", "--hang", "info"});
  plug({"--volume", "FAST"});
  auto info = diskutil::info("/dev/disk4", shortTimeouts());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "operation timed out");
  // A hanging disk is left out; the others are listed.
  auto drives = diskutil::listDrives(shortTimeouts());
  ASSERT_TRUE(drives);
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].ID, "/dev/disk5");

  // When the listing itself hangs there is nothing to go on, so the whole call fails, whereas a
  // hanging info call costs just that one disk.
  setFault("diskutil-hang", "list");
  auto hung = diskutil::listDrives(shortTimeouts());
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "operation timed out");
}

TEST_F(Drives, VolumesAreSearchedByLocationAndProtocol) {
  struct Case {
    std::vector<std::string> options;
    bool searched;
  };
  // The first volume of each disk comes from the disk listing; the second
  // one is found only under /Volumes, where the rules apply.
  const Case cases[] = {
      {{"--protocol", "USB"}, true},
      {{"--protocol", "Secure Digital"}, true},
      {{"--protocol", "SD Card Reader"}, true},
      {{"--protocol", "Thunderbolt"}, true},
      {{"--protocol", ""}, true},
      {{"--protocol", "SATA"}, false},
      {{"--protocol", "PCI-Express"}, false},
      {{"--internal", "--protocol", "USB"}, false},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> options = c.options;
    std::string first = "V" + std::to_string(n) + "A", second = "V" + std::to_string(n) + "B";
    options.insert(options.end(), {"--volume", first, "--volume", second});
    std::string disk = plug(options);
    ++n;
    bool internal = c.options[0] == "--internal";
    if (!internal) expected.push_back(disk + " " + volumesDir() + "/" + first);
    if (c.searched) expected.push_back(disk + " " + volumesDir() + "/" + second);
  }
  std::string image = plug({"--image", "--volume", "IMG"});  // external, but a disk image

  auto mounts = platform::drives().scanMounts(nullptr);
  std::vector<std::string> got;
  for (const auto& m : mounts) got.push_back(m.DriveID + " " + m.Mount);
  // Listing order first, then the /Volumes entries in name order.
  std::vector<std::string> listed, walked;
  for (const auto& e : expected) (e.back() == 'A' ? listed : walked).push_back(e);
  std::sort(walked.begin(), walked.end(), [](const std::string& x, const std::string& y) {
    return x.substr(x.find(' ')) < y.substr(y.find(' '));
  });
  listed.insert(listed.end(), walked.begin(), walked.end());
  EXPECT_EQ(got, listed);
  for (const auto& g : got) EXPECT_EQ(g.find(image), std::string::npos);
}

TEST_F(Drives, VolumeWalkSkipsLinksAndListsAVolumeOnce) {
  std::string disk = plug({"--volume", "KEYS"});
  fs::create_directory_symlink(volumesDir() + "/KEYS", volumesDir() + "/Alias");
  clearCalls();
  auto mounts = platform::drives().scanMounts(nullptr);
  ASSERT_EQ(mounts.size(), 1u);  // once, with the listing's identifier
  EXPECT_EQ(mounts[0].DriveID, disk);
  for (const auto& c : callsOf("diskutil", "info")) {
    std::string target = c.back();
    EXPECT_EQ(target.find("Macintosh HD"), std::string::npos);
    EXPECT_EQ(target.find("Alias"), std::string::npos);
  }
  EXPECT_EQ(callsOf("diskutil", "info").size(), 4u);  // disk4, disk4s1, disk4s2, Volumes/KEYS
}

TEST_F(Drives, NothingReadableGivesAnEmptyList) {
  setFault("diskutil-fail", "all");
  fs::remove(volumesDir() + "/Macintosh HD");
  fs::remove(volumesDir());
  EXPECT_TRUE(platform::drives().scanMounts(nullptr).empty());
}

}  // namespace
}  // namespace zanto
