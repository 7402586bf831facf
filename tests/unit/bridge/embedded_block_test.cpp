#include "bridge/embedded_block.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/command.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "os/paths.h"
#include "portable_key/key_file.h"
#include "support/test_paths.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

const std::string kToken(48, 't');
// Built from kToken, so it must stay below it: globals of one source file are initialised in
// order. The mixed-case host and the path are deliberate, as the reader must reduce them to a
// plain origin.
const std::string kRecord = R"({"format":"ZANTO-SV-AUTOPAIR","version":1,)"
                            R"("server_url":"https://Zanto.example/login","bootstrap_token":")" +
                            kToken + "\"}";

// Assembles a block by hand, without the validation of buildEmbeddedBlock, so that tests can make
// broken ones. The filler '#' is outside the base64url alphabet and so cannot be taken for
// payload. A payload that is too long would be cut by the resize.
std::string blockWith(std::string_view payload, char pad = '#') {
  std::string b(kEmbeddedMarker);
  b += payload;
  b.resize(kEmbeddedBlockSize, pad);
  return b;
}

TEST(EmbeddedBlock, Reading) {
  const std::string payload = encodeB64u(kRecord);
  struct Case {
    std::string block;
    bool record;
    bool decodeError;
  };
  const Case cases[] = {
      {blockWith(""), false, false},  // as built
      {blockWith(payload), true, false},
      {blockWith(payload, '\0'), true, false},
      {blockWith("  " + payload + " \t"), true, false},
      {blockWith(payload + "=="), false, true},  // padded base64 is refused
      {blockWith("YWJj+w"), false, true},        // the other alphabet
      {blockWith(encodeB64u("{\"format\":\"ZANTO-SV-AUTOPAIR\"}")), false, false},
      {blockWith(encodeB64u(std::string(R"({"format":"ZANTO-SV-AUTOPAIR","version":1,)"
                                        R"("server_url":"https://a.example","bootstrap_token":")") +
                            kToken + R"(","expires_at":"2001-01-01T00:00:00Z"})")),
       true, false},  // expiry is not looked at
      {"ZANTO-SV-EMBEDDED-V2:" + blockWith(payload).substr(21), false, false},
      {std::string(kEmbeddedMarker).substr(0, 20) + std::string(2028, '#'), false, false},
      {std::string(kEmbeddedBlockSize, '#'), false, false},
  };
  for (const auto& c : cases) {
    auto r = readEmbeddedBlock(c.block);
    EXPECT_EQ(r && r->has_value(), c.record) << c.block.substr(0, 80);
    EXPECT_EQ(!r, c.decodeError) << c.block.substr(0, 80);
  }
  auto r = readEmbeddedBlock(blockWith(payload)).value_or(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ServerURL, "https://zanto.example");
  EXPECT_EQ(r->BootstrapToken, kToken);
}

TEST(EmbeddedBlock, RawBase64url) {
  EXPECT_EQ(decodeRawB64u("").value(), "");
  // The characters stand for 62, 63 and 60, or 111110 111111 111100 in bits. The first 16 bits are
  // fb ff and the last two are spare zeros.
  EXPECT_EQ(decodeRawB64u("-_8").value(), "\xfb\xff");
  EXPECT_EQ(decodeRawB64u("YQ").value(), "a");
  EXPECT_EQ(decodeRawB64u("YWI").value(), "ab");
  EXPECT_FALSE(decodeRawB64u("YQ=="));
  // One character holds 6 bits, too few for a byte, so this length can never be valid.
  EXPECT_FALSE(decodeRawB64u("Y"));
  EXPECT_FALSE(decodeRawB64u("Y+Q"));
  EXPECT_FALSE(decodeRawB64u("YW\nI"));
}

TEST(EmbeddedBlock, BuildRefusesWhatDoesNotValidateOrFit) {
  auto built = buildEmbeddedBlock(kRecord);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->size(), kEmbeddedBlockSize);
  EXPECT_EQ(readEmbeddedBlock(*built).value()->BootstrapToken, kToken);

  std::string shortToken = kRecord;
  shortToken.replace(shortToken.find(kToken), kToken.size(), std::string(39, 't'));
  EXPECT_FALSE(buildEmbeddedBlock(shortToken));
  EXPECT_FALSE(buildEmbeddedBlock("{}"));

  // The largest token that fits, then one byte more.
  const std::size_t room = (kEmbeddedBlockSize - kEmbeddedMarker.size()) * 3 / 4;
  const std::size_t overhead = kRecord.size() - kToken.size();
  std::string fits = kRecord, over = kRecord;
  fits.replace(fits.find(kToken), kToken.size(), std::string(room - overhead, 't'));
  over.replace(over.find(kToken), kToken.size(), std::string(room - overhead + 1, 't'));
  EXPECT_TRUE(buildEmbeddedBlock(fits));
  auto refused = buildEmbeddedBlock(over);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("does not fit"), std::string::npos);
}

TEST(EmbeddedBlock, FindNeedsExactlyOneBlock) {
  const std::string block = blockWith("");
  // The literal is split because a hex escape takes every hex digit after it and would swallow the
  // E of ELF. A bare marker stands in front of the real block, and the finder must pass over it
  // and return the offset of the complete block.
  const std::string image = std::string(
                                "\x7f"
                                "ELF") +
                            std::string(kEmbeddedMarker) + "\0abc" + block + "tail";
  auto at = findEmbeddedBlock(image);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(image.substr(*at, kEmbeddedBlockSize), block);
  EXPECT_FALSE(findEmbeddedBlock("no block here"));
  // The marker is there but one byte of the block is missing, so nothing may be returned that
  // would read past the end.
  EXPECT_FALSE(findEmbeddedBlock(block.substr(0, kEmbeddedBlockSize - 1)));
  // With two complete blocks it is unclear which one the program reads, so the finder refuses
  // instead of taking the first.
  EXPECT_FALSE(findEmbeddedBlock(block + block));
}

TEST(EmbeddedBlock, ThisProgramCarriesNoRecordAndLogsNothing) {
  EXPECT_EQ(embeddedBlockBytes(), blockWith(""));
  // The mark must still be the last log line after the load, which proves that an empty block is
  // passed over silently.
  logf("TEST MARK embedded");
  EXPECT_FALSE(loadEmbeddedBootstrapConfig());
  auto lines = guiLogs();
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->back().find("TEST MARK embedded"), std::string::npos) << lines->back();
}

// Run only inside a personalised copy of this program (see below).
TEST(EmbeddedBlockImage, DISABLED_PrintOwnRecord) {
  // Prints the record on one line that the parent test searches for in the child's output. The
  // DISABLED_ prefix keeps it out of ordinary runs.
  auto r = loadEmbeddedBootstrapConfig();
  std::printf("IMAGE RECORD %s %s\n", r ? r->ServerURL.c_str() : "none",
              r ? r->BootstrapToken.c_str() : "none");
}

class PersonaliseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanto-personalise-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    recordPath_ = dir_ + "/record.json";
    std::ofstream(recordPath_) << kRecord;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static CommandResult run(const std::string& program, const std::vector<std::string>& args) {
    return runCommand(program, args, CommandOptions(std::chrono::seconds(60)));
  }
  static std::string read(const std::string& path) {
    auto t = readWholeFile(path, kAnySize);
    return t ? *t : std::string();
  }
  std::string dir_;
  std::string recordPath_;
};

TEST_F(PersonaliseTool, RoundTripOnTheBuiltAgent) {
  const std::string original = read(::zanto::testing::agentBinary());
  auto at = findEmbeddedBlock(original);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(original.substr(*at, kEmbeddedBlockSize), blockWith(""));
  CommandResult shown =
      run(::zanto::testing::personaliseBinary(), {"--show", ::zanto::testing::agentBinary()});
  EXPECT_FALSE(shown.ok());
  EXPECT_NE(shown.output.find("carries no bootstrap record"), std::string::npos) << shown.output;

  const std::string copy = dir_ + "/zanto_sorvane";
  CommandResult made = run(::zanto::testing::personaliseBinary(),
                           {::zanto::testing::agentBinary(), recordPath_, copy});
  ASSERT_TRUE(made.ok()) << made.output;
  const std::string personalised = read(copy);
  ASSERT_EQ(personalised.size(), original.size());
  auto placed = findEmbeddedBlock(personalised);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, *at);
  auto r = readEmbeddedBlock(std::string_view(personalised).substr(*at, kEmbeddedBlockSize))
               .value_or(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ServerURL, "https://zanto.example");
  EXPECT_EQ(r->BootstrapToken, kToken);
  // Only the block changed, and the copy still runs.
  EXPECT_EQ(personalised.substr(0, *at), original.substr(0, *at));
  EXPECT_EQ(personalised.substr(*at + kEmbeddedBlockSize),
            original.substr(*at + kEmbeddedBlockSize));
  EXPECT_EQ(fs::status(copy).permissions(),
            fs::status(::zanto::testing::agentBinary()).permissions());
  CommandResult version = run(copy, {"-version"});
  EXPECT_TRUE(version.ok());
  EXPECT_NE(version.output.find("1.6.42"), std::string::npos);

  CommandResult reshown = run(::zanto::testing::personaliseBinary(), {"--show", copy});
  ASSERT_TRUE(reshown.ok()) << reshown.output;
  EXPECT_NE(reshown.output.find(kToken), std::string::npos);
}

TEST_F(PersonaliseTool, RefusesRecordsThatDoNotValidateOrFit) {
  const std::string tooLong = dir_ + "/long.json";
  std::string big = kRecord;
  // The token alone needs more than 2100 base64 characters, beyond the whole block, so this record
  // fails on size while the next one fails on its content.
  big.replace(big.find(kToken), kToken.size(), std::string(1600, 't'));
  std::ofstream(tooLong) << big;
  const std::string invalid = dir_ + "/invalid.json";
  std::ofstream(invalid) << R"({"format":"ZANTO-SV-AUTOPAIR","version":2})";
  for (const auto& rec : {tooLong, invalid}) {
    const std::string out = dir_ + "/out";
    CommandResult r =
        run(::zanto::testing::personaliseBinary(), {::zanto::testing::agentBinary(), rec, out});
    EXPECT_FALSE(r.ok()) << rec;
    // A refusal must leave no output file behind that could be mistaken for a personalised
    // program.
    EXPECT_FALSE(fs::exists(out)) << rec;
  }
}

// The agent reads its block from the loaded image, not from its file: a
// personalised copy of this very test program must find its record in
// memory.
TEST_F(PersonaliseTool, PersonalisedProgramReadsItsRecordFromMemory) {
  const std::string self = platform::executablePath();
  ASSERT_FALSE(self.empty());
  const std::string copy = dir_ + "/unit_tests_copy";
  CommandResult made = run(::zanto::testing::personaliseBinary(), {self, recordPath_, copy});
  ASSERT_TRUE(made.ok()) << made.output;
  // The filter limits the child to the printing test. Without it the copy would run the whole
  // suite, including this test, which would start further copies. The second flag is needed
  // because a filter alone does not run a disabled test.
  CommandResult probe = run(copy, {"--gtest_filter=EmbeddedBlockImage.DISABLED_PrintOwnRecord",
                                   "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(probe.ok()) << probe.output;
  EXPECT_NE(probe.output.find("IMAGE RECORD https://zanto.example " + kToken), std::string::npos)
      << probe.output;
}

}  // namespace
}  // namespace zanto
