/*
 * Checks how the description of the machine is built, from the parsing of tool output up to the
 * finished snapshot. The parser tests feed text straight into the small functions that read a
 * UUID, a first line or a version, then clean the fields and write them as JSON. The fixture tests
 * set up a simulated Mac and read it through collectHardware(), which looks at the machine again
 * on each call. The last test covers hardwareInfo(), which keeps its first result for the whole
 * process.
 */
#include "desktop/hardware.h"
#include "platform/macos/mac_hardware.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/macsim_env.h"
#include "support/test_paths.h"

namespace zanto {
namespace {

// Reads in binary mode so that line ends reach the parser unchanged. A file that can't be opened
// gives an empty text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(::zanto::testing::fixturesDir()) + "/hardware/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fingerprint of the simulated Mac's default platform UUID. The label
// is fixed for every build: a change here re-identifies every Mac.
constexpr const char* kDefaultFingerprint =
    "94b4c71c877c2e6bbac74eb56760f5624455b0d69d3d6dbc77771c3cf6dd8b56";

TEST(HardwareParsers, PlatformUUIDFromIoreg) {
  struct Case {
    std::string output, want;
  };
  // The value is what follows the first "=", without the blanks and quotes around it. More than
  // one quote on a side is removed too: """tight""" gives tight.
  const Case cases[] = {
      {fixture("ioreg_platform_expert.txt"), "4C4C4544-0042-3510-8052-B3C04F4B4D32"},
      {fixture("ioreg_virtual_machine.txt"), ""},
      {"    \"IOPlatformUUID\" = \"abcd-ef\"\n", "abcd-ef"},
      {"\"IOPlatformUUID\" = \"\"\n", ""},
      // Split at the first "=" only.
      {"\"IOPlatformUUID\" = \"a=b\"\n", "a=b"},
      // The first line naming the key decides, even without a value.
      {"IOPlatformUUID unknown\n\"IOPlatformUUID\" = \"later\"\n", ""},
      {"\"IOPlatformUUID\"=\"\"\"tight\"\"\"\r\n", "tight"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platformUUIDFromIoreg(c.output), c.want) << c.output;
}

TEST(HardwareParsers, FirstLineAndSystemVersion) {
  // Only the first line counts, and it is trimmed after the cut. An empty first line gives an
  // empty result; the lines after it are not tried.
  EXPECT_EQ(firstOutputLine("MacBookPro16,1\nsecond\n"), "MacBookPro16,1");
  EXPECT_EQ(firstOutputLine("  spaced out \r\n"), "spaced out");
  EXPECT_EQ(firstOutputLine("\nafter an empty line"), "");
  EXPECT_EQ(firstOutputLine("no line feed"), "no line feed");

  struct Case {
    std::string product, build, want;
  };
  // Each missing part takes its blank or its parentheses with it, so "macOS" alone has no trailing
  // blank.
  const Case cases[] = {
      {"13.6.1", "22G313", "macOS 13.6.1 (22G313)"},
      {"13.6.1", "", "macOS 13.6.1"},
      {"", "", "macOS"},
      {"", "22G313", "macOS (22G313)"},
  };
  for (const auto& c : cases) EXPECT_EQ(osVersionText(c.product, c.build), c.want);
}

TEST(HardwareParsers, FingerprintIgnoresCaseAndBlanks) {
  EXPECT_EQ(hardwareFingerprint("4C4C4544-0042-3510-8052-B3C04F4B4D32"), kDefaultFingerprint);
  EXPECT_EQ(hardwareFingerprint(" 4c4c4544-0042-3510-8052-b3c04f4b4d32\n"), kDefaultFingerprint);
  // A blank UUID gives no fingerprint at all. Hashing it would give every Mac without a UUID the
  // same identity.
  EXPECT_EQ(hardwareFingerprint("  "), "");
}

TEST(HardwareParsers, SanitizeClipsEachField) {
  hardwareSnapshot s;
  // Long texts are cut, not refused: 200 characters of host name become 190, and 40 of platform
  // become 32.
  s.Hostname = std::string(200, 'h');
  s.Model = "Mac\tBook   Pro\n16,1";
  // The length is given because the text holds a zero byte, which would otherwise end it after
  // "Intel": 5 + 1 + 4 = 10. The zero byte vanishes without leaving a blank, while tabs, line
  // feeds and runs of blanks in the model become a single one.
  s.CPU = std::string("Intel\0Core", 10);
  s.OSVersion = "  macOS 14.0  ";
  s.Platform = std::string(40, 'p');
  s.HardwareFingerprint = std::string(64, 'A');
  hardwareSnapshot clean = sanitizeHardware(s);
  EXPECT_EQ(clean.Hostname, std::string(190, 'h'));
  EXPECT_EQ(clean.Model, "Mac Book Pro 16,1");
  EXPECT_EQ(clean.CPU, "IntelCore");
  EXPECT_EQ(clean.OSVersion, "macOS 14.0");
  EXPECT_EQ(clean.Platform, std::string(32, 'p'));
  EXPECT_EQ(clean.HardwareFingerprint, std::string(64, 'a'));

  // A fingerprint is never cut to fit. With 65 characters it is dropped, since its first 64 would
  // pass for a different valid one.
  for (std::size_t n : {0, 63, 65, 128}) {
    s.HardwareFingerprint = std::string(n, 'f');
    EXPECT_EQ(sanitizeHardware(s).HardwareFingerprint, "") << n;
  }
  // These 66 characters are accepted because the blanks are trimmed before the length is checked.
  s.HardwareFingerprint = " " + std::string(64, 'f') + "\n";
  EXPECT_EQ(sanitizeHardware(s).HardwareFingerprint, std::string(64, 'f'));
}

TEST(HardwareParsers, JsonOrderLeavesOutEmptyFields) {
  // The fields are filled by position, so a field added or moved in the struct shifts these
  // values. Comparing the dumped text fixes the order of the members as well.
  hardwareSnapshot s{"darwin", "macOS", "", "Ordinateur", "", "", "", "amd64", "", ""};
  EXPECT_EQ(toJson(s).dump(),
            R"({"platform":"darwin","platform_label":"macOS","device_class":"Ordinateur",)"
            R"("arch":"amd64"})");
  s = {"darwin", "macOS", "macOS 13", "Ordinateur", "Apple", "M", "C", "amd64", "h", "f"};
  EXPECT_EQ(toJson(s).dump(),
            R"({"platform":"darwin","platform_label":"macOS","os_version":"macOS 13",)"
            R"("device_class":"Ordinateur","manufacturer":"Apple","model":"M","cpu":"C",)"
            R"("arch":"amd64","hostname":"h","hardware_fingerprint":"f"})");
}

class Hardware : public testing::MacsimEnv {};

TEST_F(Hardware, SnapshotFromTheMachineTools) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // macsim verbs
    std::string os, model, cpu, fingerprint;
  };
  const std::string brand = "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz";
  // Each case changes one source and shows which fields depend on it. With sysctl failing, model
  // and CPU are both empty, while version and fingerprint remain. The CPU is then not "x86_64"
  // either: that fallback needs sysctl to answer and only the brand to be empty.
  const Case cases[] = {
      {"default Mac", {}, "macOS 13.6.1 (22G313)", "MacBookPro16,1", brand, kDefaultFingerprint},
      {"lower-case UUID",
       {{"machine", "platform_uuid", "4c4c4544-0042-3510-8052-b3c04f4b4d32"}},
       "macOS 13.6.1 (22G313)",
       "MacBookPro16,1",
       brand,
       kDefaultFingerprint},
      {"empty brand falls back to the machine type",
       {{"machine", "cpu_brand", ""}},
       "macOS 13.6.1 (22G313)",
       "MacBookPro16,1",
       "x86_64",
       kDefaultFingerprint},
      {"no build version",
       {{"machine", "--unset", "build_version"}},
       "macOS 13.6.1",
       "MacBookPro16,1",
       brand,
       kDefaultFingerprint},
      {"no system version at all",
       {{"machine", "--unset", "build_version"}, {"machine", "--unset", "product_version"}},
       "macOS",
       "MacBookPro16,1",
       brand,
       kDefaultFingerprint},
      {"no platform UUID",
       {{"machine", "--unset", "platform_uuid"}},
       "macOS 13.6.1 (22G313)",
       "MacBookPro16,1",
       brand,
       ""},
      {"ioreg fails",
       {{"fault", "set", "ioreg-fail"}},
       "macOS 13.6.1 (22G313)",
       "MacBookPro16,1",
       brand,
       ""},
      {"sysctl fails",
       {{"fault", "set", "sysctl-fail"}},
       "macOS 13.6.1 (22G313)",
       "",
       "",
       kDefaultFingerprint},
      {"model with tabs and runs of blanks",
       {{"machine", "model", "Mac\tBook   Pro"}},
       "macOS 13.6.1 (22G313)",
       "Mac Book Pro",
       brand,
       kDefaultFingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and the machine file are cleared before the new start, so that a setting from one
    // case can't reach the next.
    macsim({"fault", "clear"});
    ::unlink((root() + "/machine.json").c_str());
    macsim({"init"});
    for (const auto& verb : c.setup) ASSERT_EQ(macsim(verb).status, 0);
    // The direct call is needed here: hardwareInfo() would return the first case's snapshot for
    // all the others.
    hardwareSnapshot s = collectHardware();
    EXPECT_EQ(s.Platform, "darwin");
    EXPECT_EQ(s.PlatformLabel, "macOS");
    EXPECT_EQ(s.DeviceClass, "Ordinateur");
    EXPECT_EQ(s.Manufacturer, "Apple");
    EXPECT_EQ(s.Arch, "amd64");
    EXPECT_EQ(s.OSVersion, c.os);
    EXPECT_EQ(s.Model, c.model);
    EXPECT_EQ(s.CPU, c.cpu);
    EXPECT_EQ(s.HardwareFingerprint, c.fingerprint);
    // An empty field must be missing from the JSON, not present as an empty text.
    EXPECT_EQ(toJson(s).contains("hardware_fingerprint"), !c.fingerprint.empty());
    EXPECT_EQ(toJson(s).contains("model"), !c.model.empty());
  }
}

// Another test of the same process may have built it already: only what
// happens after the first call is checked.
TEST_F(Hardware, BuiltOnceForTheProcess) {
  hardwareSnapshot first = hardwareInfo();
  clearCalls();
  // The model changes after the first snapshot. A second reading would show the new model and
  // leave calls to the tools in the record just cleared.
  macsim({"machine", "model", "Macmini9,1"});
  hardwareSnapshot second = hardwareInfo();
  EXPECT_EQ(first, second);
  EXPECT_NE(second.Model, "Macmini9,1");
  EXPECT_TRUE(callsOf("ioreg").empty());
  EXPECT_TRUE(callsOf("sysctl").empty());
}

}  // namespace
}  // namespace zanto
