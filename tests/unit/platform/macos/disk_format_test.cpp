#include "platform/macos/disk_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "media/drives.h"
#include "media/erase.h"
#include "support/macsim_env.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Format : public testing::MacsimEnv {
 protected:
  // Cuts each step's limit to 1.5 seconds and drops the pause before the fallback, so the tests
  // with hanging steps end soon.
  static diskformat::Timeouts quick() {
    diskformat::Timeouts t;
    t.unmountDisk = t.eraseDisk = t.list = t.unmount = t.eraseVolume = t.mount =
        std::chrono::milliseconds(1500);
    t.fallbackPause = std::chrono::milliseconds(0);
    return t;
  }

  // A failed lookup is reported without stopping the test, and the empty record it then returns
  // has an identifier that formatting refuses.
  drive listed(const std::string& id) {
    auto d = findDrive(id);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? *d : drive{};
  }

  // The diskutil runs after the listing, as "verb arg arg...".
  std::vector<std::string> formatRuns() {
    std::vector<std::string> out;
    for (const auto& c : callsOf("diskutil")) {
      // Info queries and the four-word external listing belong to finding drives. The fallback's
      // own "list" names a disk instead and is kept. Element 0 is the program name, so the verb is
      // element 1.
      if (c[1] == "info") continue;
      if (c[1] == "list" && c.size() == 4 && c[2] == "external") continue;
      std::string line;
      for (std::size_t i = 1; i < c.size(); ++i)
        line += (i > 1 ? " " : "") + c[i].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(Format, SizeLimitsAreCheckedBeforeAnyToolRuns) {
  struct Case {
    std::int64_t size;
    std::string error;  // empty: formatted
  };
  const Case cases[] = {
      {63999999, "support trop petit : ZANTO refuse d'effacer un media de moins de 64 MB"},
      {64000000, ""},
      {4000000000000, ""},
      {4000000000001, "drive too large; ZANTO refuses media above 4 TB"},
  };
  for (const auto& c : cases) {
    std::string id = plug({"--size", std::to_string(c.size), "--volume", "OLD"});
    drive d = listed(id);
    ASSERT_EQ(d.Size, c.size);
    clearCalls();
    FormatResult r = formatDrive(d);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.size << ": " << r.outcome.error().message;
      EXPECT_NE(r.output.find("Finished erase on " + id.substr(5)), std::string::npos) << r.output;
    } else {
      ASSERT_FALSE(r.ok()) << c.size;
      EXPECT_EQ(r.outcome.error().message, c.error);
      EXPECT_EQ(r.output, "");
      EXPECT_TRUE(calls().empty()) << c.size;
    }
    macsim({"unplug", id});
  }
}

TEST_F(Format, OnlyWholeDiskIdentifiersAreErased) {
  plug({"--volume", "OLD"});
  for (const char* id : {"/dev/disk4s2", "disk4", "/dev/disk", "/dev/disk4 ", " /dev/disk4",
                         "/dev/diskA", "/dev/rdisk4", "/dev/disk4\n", ""}) {
    clearCalls();
    FormatResult r = diskformat::formatMacDrive(drive{id, "x", "", 16000000000, "", ""}, quick());
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.outcome.error().message, "invalid macOS disk id") << id;
    EXPECT_TRUE(calls().empty()) << id;
  }
  EXPECT_TRUE(fs::exists(volumesDir() + "/OLD"));
}

TEST_F(Format, ErasesIntoOneZavorivaVolume) {
  std::string id = plug({"--volume", "OLD"});
  { std::ofstream(volumesDir() + "/OLD/old.txt") << "x"; }
  clearCalls();
  FormatResult r = diskformat::formatMacDrive(listed(id), quick());
  ASSERT_TRUE(r.ok()) << r.outcome.error().message;
  EXPECT_EQ(r.output.substr(0, 22), "Started erase on disk4");
  EXPECT_EQ(formatRuns(), (std::vector<std::string>{"unmountDisk force /dev/disk4",
                                                    "eraseDisk ExFAT ZAVORIVA GPT /dev/disk4"}));
  EXPECT_FALSE(fs::exists(volumesDir() + "/OLD"));
  EXPECT_TRUE(fs::is_directory(volumesDir() + "/ZAVORIVA"));
  EXPECT_TRUE(fs::is_empty(volumesDir() + "/ZAVORIVA"));
  EXPECT_EQ(listed(id).Mount, volumesDir() + "/ZAVORIVA");
}

TEST_F(Format, BusyDiskFallsBackToTheDataPartition) {
  for (std::string busy :
       {"", "ERROR: This Operation REQUIRES AN UNMOUNTED DISK", "Erase failed (-69830)"}) {
    std::string id = plug({"--volume", "OLD", "--busy-text", busy});
    if (busy.empty()) busy = "Error: -69830: This operation requires an unmounted disk";
    { std::ofstream(volumesDir() + "/OLD/old.txt") << "x"; }
    clearCalls();
    FormatResult r = diskformat::formatMacDrive(listed(id), quick());
    ASSERT_TRUE(r.ok()) << busy << ": " << r.outcome.error().message;
    std::string disk = id.substr(5), part = disk + "s2";
    EXPECT_EQ(formatRuns(), (std::vector<std::string>{
                                "unmountDisk force " + id, "eraseDisk ExFAT ZAVORIVA GPT " + id,
                                "list " + id, "unmountDisk force " + id, "unmount force " + part,
                                "eraseVolume ExFAT ZAVORIVA " + part, "mount " + part}))
        << busy;
    const std::string sentence = "\nFallback macOS -69830 appliqué.\n";
    auto at = r.output.find(sentence);
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string before = r.output.substr(0, at), after = r.output.substr(at + sentence.size());
    EXPECT_EQ(before.substr(0, 16), "Started erase on");
    EXPECT_NE(before.find(busy), std::string::npos) << before;
    EXPECT_EQ(after.substr(0, 18 + part.size()), "Started erase on " + part + "\n");
    EXPECT_EQ(r.output, std::string(trimSpace(r.output)));
    EXPECT_TRUE(fs::is_directory(volumesDir() + "/ZAVORIVA"));
    EXPECT_FALSE(fs::exists(volumesDir() + "/ZAVORIVA/old.txt"));
    macsim({"unplug", id});
  }
  auto logs = guiLogs();
  ASSERT_TRUE(logs.has_value());
  int fallbacks = 0;
  for (const auto& line : *logs)
    if (line.find("FORMAT macOS fallback -69830 disk=\"/dev/disk4\"") != std::string::npos)
      ++fallbacks;
  EXPECT_GE(fallbacks, 1);
}

TEST_F(Format, OtherEraseFailuresComeBackAtOnceWithTheOutput) {
  std::string id =
      plug({"--volume", "OLD", "--erase-error", "Error: -69888: Couldn't unmount disk"});
  clearCalls();
  FormatResult r = diskformat::formatMacDrive(listed(id), quick());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.outcome.error().message,
            "exit status 1: Started erase on disk4\nUnmounting disk\n"
            "Error: -69888: Couldn't unmount disk");
  EXPECT_EQ(r.output,
            "Started erase on disk4\nUnmounting disk\nError: -69888: Couldn't unmount disk\n");
  EXPECT_EQ(formatRuns().size(), 2u);

  macsim({"plug", "--volume", "SLOW", "--hang", "eraseDisk"});
  FormatResult slow = diskformat::formatMacDrive(listed("/dev/disk5"), quick());
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.outcome.error().message, "operation timed out");
}

TEST_F(Format, FallbackWithoutAPartitionReportsBothErrors) {
  std::string id =
      plug({"--erase-error", "Error: -69830: This operation requires an unmounted disk"});
  FormatResult r = diskformat::formatMacDrive(listed(id), quick());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.outcome.error().message,
            "exit status 1: Started erase on disk4\nUnmounting disk\n"
            "Error: -69830: This operation requires an unmounted disk; récupération partition "
            "impossible: aucune partition macOS détectée après création de la table GPT");
  EXPECT_EQ(r.output,
            "Started erase on disk4\nUnmounting disk\n"
            "Error: -69830: This operation requires an unmounted disk\n");
}

TEST_F(Format, FailedFallbackEraseJoinsBothOutputs) {
  std::string id = plug(
      {"--volume", "OLD", "--busy", "--volume-erase-error", "Error: -69877: Couldn't open device"});
  FormatResult r = diskformat::formatMacDrive(listed(id), quick());
  ASSERT_FALSE(r.ok());
  const std::string eraseOut =
      "Started erase on disk4\nUnmounting disk\nCreating the partition map\n"
      "Waiting for partitions to activate\nFormatting disk4s2 as ExFAT with name ZAVORIVA\n"
      "Error: -69830: This operation requires an unmounted disk\n";
  const std::string volumeOut =
      "Started erase on disk4s2\nUnmounting disk\nError: -69877: Couldn't open device\n";
  EXPECT_EQ(r.output, eraseOut + "\n" + volumeOut);
  EXPECT_EQ(r.outcome.error().message,
            "formatage macOS de secours échoué sur disk4s2: exit status 1: "
            "Started erase on disk4s2\nUnmounting disk\nError: -69877: Couldn't open device");
}

TEST_F(Format, IgnoredStepsMayFailOrHang) {
  std::string id = plug({"--volume", "OLD", "--busy", "--hang", "unmountDisk", "--hang", "mount"});
  FormatResult r = diskformat::formatMacDrive(listed(id), quick());
  EXPECT_TRUE(r.ok()) << r.outcome.error().message;
  EXPECT_NE(r.output.find("Fallback macOS -69830 appliqué."), std::string::npos);
}

TEST_F(Format, LastDataPartition) {
  std::string id = plug({"--volume", "A", "--volume", "B"});
  auto last = diskformat::lastDataPartition(id, quick());
  ASSERT_TRUE(last);
  // Partition 1 is the EFI one, so A is disk4s2 and B is disk4s3, and the last one is chosen.
  EXPECT_EQ(*last, "disk4s3");
  auto missing = diskformat::lastDataPartition("/dev/disk9", quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "exit status 1: Could not find disk: /dev/disk9");
  std::string blank = plug();
  auto none = diskformat::lastDataPartition(blank, quick());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "aucune partition macOS détectée après création de la table GPT");
}

}  // namespace
}  // namespace zanto
