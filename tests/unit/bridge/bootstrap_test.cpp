#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/bootstrap_files.h"
#include "bridge/bootstrap_record.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "support/manual_clock.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

// Forty characters are enough for a token; the cases below show that 39 are not.
const std::string kToken40(40, 'k');

// Extra members go straight behind the token, so the argument must be empty or start with a comma.
// The capital letter and the path in the address are there for the origin check in the first test.
std::string record(const std::string& members) {
  return "{\"format\":\"ZANTO-SV-AUTOPAIR\",\"version\":1,\"server_url\":"
         "\"https://Zanto.example/x\",\"bootstrap_token\":\"" +
         kToken40 + "\"" + members + "}";
}

TEST(BootstrapRecord, Rules) {
  struct Case {
    std::string json;
    bool valid;
  };
  // Member names may be in any case, but the format's value may not. The token padded with blanks
  // is 43 bytes long and still refused, because only 39 remain without them: the length is judged
  // on the trimmed text.
  const Case cases[] = {
      {record(""), true},
      {record(",\"expires_at\":\"2001-01-01T00:00:00Z\""), true},  // expiry checked apart
      {R"({"format":"ZANTO-VL-AUTOPAIR","version":1,"server_url":"https://a.example",)"
       R"("bootstrap_token":")" +
           kToken40 + "\"}",
       true},
      {R"({"FORMAT":"ZANTO-SV-AUTOPAIR","Version":1,"Server_URL":"https://a.example",)"
       R"("Bootstrap_Token":")" +
           kToken40 + "\"}",
       true},
      {R"({"format":"ZANTO-SV-AUTOPAIR","version":1,"server_url":"https://a.example",)"
       R"("bootstrap_token":"  )" +
           std::string(39, 'k') + "  \"}",
       false},
      {R"({"format":"zanto-sv-autopair","version":1,"server_url":"https://a.example",)"
       R"("bootstrap_token":")" +
           kToken40 + "\"}",
       false},
      {R"({"format":"ZANTO-SV-AUTOPAIR","version":2,"server_url":"https://a.example",)"
       R"("bootstrap_token":")" +
           kToken40 + "\"}",
       false},
      {R"({"format":"ZANTO-SV-AUTOPAIR","version":"1","server_url":"https://a.example",)"
       R"("bootstrap_token":")" +
           kToken40 + "\"}",
       false},
      {R"({"format":"ZANTO-SV-AUTOPAIR","version":1,"server_url":"http://a.example",)"
       R"("bootstrap_token":")" +
           kToken40 + "\"}",
       false},
      {R"({"format":"ZANTO-SV-AUTOPAIR","version":1,"server_url":"https://a.example",)"
       R"("bootstrap_token":")" +
           std::string(39, 'k') + "\"}",
       false},
      {record(",\"expires_at\":5"), false},
      {"[" + record("") + "]", false},
      {record("") + " trailing", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto r = parseBootstrapRecord(c.json);
    EXPECT_EQ(r.has_value(), c.valid) << c.json;
  }
  auto r = parseBootstrapRecord(record(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ServerURL, "https://zanto.example");
  auto spaced = parseBootstrapRecord(R"({"format":"ZANTO-SV-AUTOPAIR","version":1,)"
                                     R"("server_url":"https://a.example","bootstrap_token":" )" +
                                     kToken40 + " \"}");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->BootstrapToken, " " + kToken40 + " ");  // passed on untrimmed
}

TEST(BootstrapRecord, Expiry) {
  using namespace std::chrono;
  // The cases stand close on either side of this instant, so a slip of one second or of a time
  // zone would show.
  const auto now = system_clock::time_point(seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  struct Case {
    const char* expires;
    bool expired;
  };
  // A time equal to now has not expired, one a millisecond earlier has. With an offset,
  // 23:13:21+01:00 is 22:13:21 UTC, a second ahead, and 23:13:19+01:00 is a second behind. Blank
  // text means no expiry, whereas text that is no valid time, such as 30 February or a time
  // without a zone, counts as expired.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"2023-11-14T22:13:20Z", false},
      {"2023-11-14T22:13:19.999Z", true},
      {"2023-11-14T23:13:21+01:00", false},
      {"2023-11-14T23:13:19+01:00", true},
      {"2030-01-01T00:00:00Z", false},
      {"2000-01-01T00:00:00Z", true},
      {"2030-01-01 00:00:00Z", true},
      {"2030-01-01T00:00:00", true},
      {"2030-02-30T00:00:00Z", true},
      {"tomorrow", true},
      // Beyond the clock's range: the far future is not expired, the far
      // past is.
      {"4060-01-01T00:00:00.123456789+02:00", false},
      {"9999-12-31T23:59:59Z", false},
      {"1001-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    remoteBootstrapConfig r;
    r.ExpiresAt = c.expires;
    EXPECT_EQ(bootstrapExpired(r, now), c.expired) << c.expires;
  }
}

// Gives each test an empty home folder and puts the real HOME back afterwards, so the search
// cannot come upon the user's own files.
class BootstrapFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanto-boot-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Copied into a string, because the pointer from getenv need not survive the setenv that
    // follows.
    savedHome_ = std::getenv("HOME");
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    flushLog();  // lines still on their way would make the folders again
    ::setenv("HOME", savedHome_.c_str(), 1);
    fs::remove_all(home_);
  }
  void put(const std::string& path, const std::string& text) {
    // Creates the parent folders, so tests can name a file in a folder that does not exist yet.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string home_;
  std::string savedHome_;
};

TEST_F(BootstrapFilesTest, CandidatesInOrderWithoutDuplicates) {
  for (const char* sub : {"b", "a", "B", "empty"})
    fs::create_directories(home_ + "/Downloads/" + sub);
  put(home_ + "/Downloads/b/zanto-pair.json", "{}");
  put(home_ + "/Downloads/a/zanto-pair.json", "{}");
  put(home_ + "/Downloads/B/zanto-pair.json", "{}");
  put(home_ + "/Desktop/x/zanto-pair.json", "{}");

  BootstrapPlaces places;
  places.executable = "/Apps/ZANTO Sorvane.app/Contents/MacOS/zanto_sorvane";
  places.stateDir = "/state";
  places.workingDir = "/Apps/ZANTO Sorvane.app/Contents";  // the same as a bundle candidate
  places.downloadsDir = home_ + "/Downloads";
  places.desktopDir = home_ + "/Desktop";
  std::vector<std::string> want{
      "/Apps/ZANTO Sorvane.app/Contents/MacOS/zanto-pair.json",
      "/Apps/ZANTO Sorvane.app/Contents/zanto-pair.json",
      "/Apps/zanto-pair.json",
      "/state/zanto-pair.json",
      home_ + "/Downloads/zanto-pair.json",
      home_ + "/Downloads/B/zanto-pair.json",
      home_ + "/Downloads/a/zanto-pair.json",
      home_ + "/Downloads/b/zanto-pair.json",
      home_ + "/Desktop/zanto-pair.json",
      home_ + "/Desktop/x/zanto-pair.json",
  };
  EXPECT_EQ(bootstrapCandidatesFor(places), want);

  BootstrapPlaces bare;
  bare.executable = "/zanto_sorvane";
  EXPECT_EQ(bootstrapCandidatesFor(bare), std::vector<std::string>{"/zanto-pair.json"});
}

TEST_F(BootstrapFilesTest, ProcessCandidatesIncludeStateAndHomeFolders) {
  auto list = bootstrapConfigCandidates();
  // Only membership is checked here, since the places around the running test program differ from
  // one machine to another.
  auto has = [&](const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  EXPECT_TRUE(has(stateRootDir() + "/zanto-pair.json"));
  EXPECT_TRUE(has(home_ + "/Downloads/zanto-pair.json"));
  EXPECT_TRUE(has(home_ + "/Desktop/zanto-pair.json"));
  EXPECT_TRUE(has(fs::current_path().string() + "/zanto-pair.json"));
}

TEST_F(BootstrapFilesTest, LoadSkipsInvalidDeletesExpiredAndReturnsTheFirstValid) {
  // The clock stands in November 2023, after the expiry in 2020 and before the one in 2030.
  testing::ManualClock clock(1'700'000'000);
  // The five names are declared in the order of the search, so three files have to be passed
  // before the good one and the last is never reached.
  const std::string invalid = home_ + "/Downloads/zanto-pair.json";
  const std::string expired = home_ + "/Downloads/a/zanto-pair.json";
  const std::string undated = home_ + "/Downloads/b/zanto-pair.json";
  const std::string good = home_ + "/Desktop/zanto-pair.json";
  const std::string later = home_ + "/Desktop/z/zanto-pair.json";
  put(invalid, R"({"format":"ZANTO-SV-AUTOPAIR","version":2})");
  put(expired, record(",\"expires_at\":\"2020-01-01T00:00:00Z\""));
  put(undated, record(",\"expires_at\":\"soon\""));
  put(good, record(",\"expires_at\":\"2030-01-01T00:00:00Z\""));
  put(later, record(""));

  auto found = loadBootstrapConfig(clock);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, good);
  EXPECT_EQ(found->config.ServerURL, "https://zanto.example");
  // A file that does not parse stays where it is. Deletion is for records that parse but have
  // expired, and "soon" counts as expired because it is no readable time.
  EXPECT_TRUE(fs::exists(invalid));
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_FALSE(fs::exists(undated));
  EXPECT_TRUE(fs::exists(later));
}

// Links are not followed while looking: a subfolder that is a link may lead
// anywhere, and what is found is renamed or deleted where it lies.
TEST_F(BootstrapFilesTest, LinksAreNeverFollowed) {
  testing::ManualClock clock(1'700'000'000);
  const std::string keep = home_ + "/Documents/keep";
  const std::string expired = keep + "/zanto-pair.json";
  put(expired, record(",\"expires_at\":\"2020-01-01T00:00:00Z\""));
  const std::string valid = home_ + "/Documents/other/zanto-pair.json";
  put(valid, record(""));
  fs::create_directories(home_ + "/Downloads");
  fs::create_directories(home_ + "/Desktop");
  fs::create_directory_symlink(keep, home_ + "/Downloads/linkdir");
  fs::create_directory_symlink(home_ + "/Documents/other", home_ + "/Desktop/alias");
  fs::create_symlink(valid, home_ + "/Downloads/zanto-pair.json");

  BootstrapPlaces places;
  places.downloadsDir = home_ + "/Downloads";
  places.desktopDir = home_ + "/Desktop";
  const auto list = bootstrapCandidatesFor(places);
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const std::string& p) {
                            return p.find("linkdir") != std::string::npos ||
                                   p.find("alias") != std::string::npos;
                          }),
            0);
  EXPECT_FALSE(loadBootstrapConfig(clock));
  EXPECT_TRUE(fs::exists(expired)) << "an expired file behind a link is not deleted";
  EXPECT_TRUE(fs::exists(valid));
  EXPECT_TRUE(fs::is_symlink(home_ + "/Downloads/zanto-pair.json"));
}

TEST_F(BootstrapFilesTest, NothingFound) {
  put(home_ + "/Downloads/zanto-pair.json", "not json");
  // Leading blanks are legal in JSON and the record behind them is valid, so it is the size of
  // more than 200 KiB that rules this file out.
  put(home_ + "/Desktop/zanto-pair.json", std::string(200 * 1024, ' ') + record(""));
  testing::ManualClock clock;
  EXPECT_FALSE(loadBootstrapConfig(clock));
}

TEST_F(BootstrapFilesTest, ConsumeDeletesAndLogsOrRenamesWhenDeletionFails) {
  const std::string file = home_ + "/Downloads/zanto-pair.json";
  put(file, record(""));
  consumeBootstrapFile(file);
  EXPECT_FALSE(fs::exists(file));
  auto lines = guiLogs();
  ASSERT_TRUE(lines);
  // Looks at the last line only, so the removal must be the latest thing logged.
  EXPECT_NE(lines->back().find("AUTO PAIR BOOTSTRAP REMOVED file=\"" + file + "\""),
            std::string::npos)
      << lines->back();

  // A folder under the name cannot be unlinked: it is set aside instead.
  const std::string folder = home_ + "/Desktop/zanto-pair.json";
  fs::create_directories(folder);
  consumeBootstrapFile(folder);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(folder + ".used"));

  consumeBootstrapFile("   ");  // the embedded record has no file
}

}  // namespace
}  // namespace zanto
