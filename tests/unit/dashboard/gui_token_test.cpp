#include "dashboard/gui_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "core/state_dir.h"
#include "dashboard/dashboard_fixture.h"
#include "support/manual_clock.h"

namespace zanto {
namespace {

using testing::RecordingWriter;

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// regex_match has to cover the whole string, so a trailing newline or an upper-case digit fails;
// this is the form handed out, stricter than what the file parser accepts.
bool isToken(const std::string& t) {
  static const std::regex shape("^[0-9a-f]{64}$");
  return std::regex_match(t, shape);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content, and the temporary stream closes at the end of the statement, so the bytes
// are written before the next call reads them.
void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100600 compares as 0600.
  return st.st_mode & 07777;
}

TEST(GUITokenParse, Table) {
  std::string upper = kHex64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    std::optional<std::string> token;
  };
  // Blanks are trimmed at the ends only and letters are folded to lower case. The refusals cover
  // 63 digits, 65 digits, a non-hex "g", and a space inside: 32 + 1 + 31 characters still make 64,
  // so that one fails on content, not on length.
  const Case cases[] = {
      {kHex64, kHex64},
      {kHex64 + "\n", kHex64},
      {"  \t" + kHex64 + "\r\n\n", kHex64},
      {upper + "\n", kHex64},
      {kHex64.substr(1) + "\n", std::nullopt},
      {kHex64 + "0", std::nullopt},
      {kHex64.substr(1) + "g", std::nullopt},
      {kHex64.substr(0, 32) + " " + kHex64.substr(33), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStoredGUIToken(c.content), c.token) << c.content;
}

class GUITokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "gui-token-XXXXXX").string();
    // mkdtemp writes the final name into the pattern's own buffer, so dir_ can be copied only
    // after it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/gui_token";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_, path_;
};

TEST_F(GUITokenFile, MadeStoredAndReused) {
  std::string first = loadOrCreateGUIToken(path_);
  EXPECT_TRUE(isToken(first)) << first;
  EXPECT_EQ(slurp(path_), first + "\n");
  EXPECT_EQ(modeOf(path_), 0600u);
  // The second load must find the first token; a new one here would lock out pages that hold the
  // old one.
  EXPECT_EQ(loadOrCreateGUIToken(path_), first);
  EXPECT_EQ(slurp(path_), first + "\n");
}

TEST_F(GUITokenFile, BadContentReplacedUpperCaseKept) {
  put(path_, kHex64.substr(1) + "\n");
  std::string fresh = loadOrCreateGUIToken(path_);
  EXPECT_TRUE(isToken(fresh));
  EXPECT_NE(fresh, kHex64.substr(1));
  EXPECT_EQ(slurp(path_), fresh + "\n");
  // The content that could not be read is kept aside, never read again.
  std::vector<std::string> aside;
  // The suffix of the set-aside name is not fixed, so the directory is searched for whatever is
  // not the token file.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename() != "gui_token") aside.push_back(e.path().filename().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("gui_token.unreadable-")) << aside[0];
  EXPECT_EQ(slurp(dir_ + "/" + aside[0]), kHex64.substr(1) + "\n");

  // Wrong content with a wider mode: the replacement must have 0600 and not inherit 0644.
  put(path_, "xyz");
  ::chmod(path_.c_str(), 0644);
  std::string other = loadOrCreateGUIToken(path_);
  EXPECT_TRUE(isToken(other));
  EXPECT_EQ(modeOf(path_), 0600u);

  // Six letters replace the leading "012345", so the length stays 64 and only the case differs
  // from a stored token.
  std::string upper = "ABCDEF" + kHex64.substr(6) + "\n";
  put(path_, upper);
  EXPECT_EQ(loadOrCreateGUIToken(path_), "abcdef" + kHex64.substr(6));
  EXPECT_EQ(slurp(path_), upper);  // accepted as it is, not rewritten
}

TEST_F(GUITokenFile, UnwritableFileStillGivesATokenForThisRun) {
  // The parent directory does not exist and is not created, so nothing is kept between calls and
  // each one yields a new token.
  const std::string missingDir = dir_ + "/absent/gui_token";
  std::string a = loadOrCreateGUIToken(missingDir);
  std::string b = loadOrCreateGUIToken(missingDir);
  EXPECT_TRUE(isToken(a));
  EXPECT_TRUE(isToken(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::filesystem::exists(missingDir));
}

http::Request dashboardRequest(std::string rawQuery, std::string header = {}) {
  http::Request r;
  r.method = "GET";
  r.path = "/v1/gui-state";
  r.rawQuery = std::move(rawQuery);
  // An empty header argument means no header at all, not one with a blank value.
  if (!header.empty()) r.headers.add("x-zanto-gui-token", header);
  return r;
}

TEST(GUITokenCheck, AddressOrHeaderExactly) {
  const std::string token = initializeGUIToken();
  ASSERT_TRUE(isToken(token));
  EXPECT_EQ(initializeGUIToken(), token);  // set once for the process
  EXPECT_EQ(slurp(statePath("gui_token")), token + "\n");

  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query, header;
    bool ok;
  };
  // Either place is enough, and a wrong value in one does not spoil a right one in the other.
  // Values are percent-decoded and trimmed, then compared exactly: upper case is refused here
  // although the file parser takes it, and so is the parameter name "T".
  const Case cases[] = {
      {"t=" + token, "", true},
      {"t=%20" + token + "%20", "", true},
      {"a=1&t=" + token, "", true},
      {"t=" + token + "&t=wrong", "", true},
      {"t=wrong&t=" + token, "", false},  // only the first value counts
      {"", token, true},
      {"", "  " + token + " ", true},
      {"t=wrong", token, true},
      {"t=" + token, "wrong", true},
      {"", "", false},
      {"t=", "", false},
      {"t=wrong", "wrong", false},
      {"t=" + upper, upper, false},
      {"t=" + token.substr(0, 63), token.substr(1), false},
      {"t=" + token + "0", "", false},
      {"T=" + token, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guiAuthorized(dashboardRequest(c.query, c.header)), c.ok)
        << "query=" << c.query << " header=" << c.header;
  }
}

TEST(GUITokenCheck, RefusalIsPlainTextAndStopsTheHandler) {
  const std::string token = initializeGUIToken();
  int calls = 0;
  http::Handler guarded = guiGuarded([&](http::ResponseWriter& w, const http::Request&) {
    ++calls;
    w.writeHeader(200);
  });

  RecordingWriter refused;
  guarded(refused, dashboardRequest("t=nope"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "ZANTO Sorvane GUI token refused\n");
  EXPECT_EQ(refused.headers.get("Content-Type"), "text/plain; charset=utf-8");

  RecordingWriter admitted;
  guarded(admitted, dashboardRequest("", token));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(admitted.status, 200);
  EXPECT_TRUE(admitted.body.empty());
}

std::string issued(GUITickets& tickets) {
  return std::string(tickets.issue().view());
}

TEST(GUITickets, EachOpensOnceWithinItsLifetime) {
  using namespace std::chrono_literals;
  testing::ManualClock clock;
  GUITickets tickets(clock);
  const std::string a = issued(tickets);
  const std::string b = issued(tickets);
  EXPECT_TRUE(isToken(a));
  EXPECT_NE(a, b);
  EXPECT_TRUE(tickets.redeem(a));
  EXPECT_FALSE(tickets.redeem(a));  // a second use
  clock.advance(59s);
  EXPECT_TRUE(tickets.redeem(" " + b + "\n"));
  const std::string late = issued(tickets);
  clock.advance(60s);
  EXPECT_FALSE(tickets.redeem(late));
  EXPECT_FALSE(tickets.redeem(late));  // spent by the late try as well
  for (const std::string& other : {std::string(), kHex64, a.substr(1), a + "0"})
    EXPECT_FALSE(tickets.redeem(other)) << other;

  // A burst of openings keeps only the newest kGUITicketsKept.
  std::vector<std::string> many;
  for (std::size_t i = 0; i <= kGUITicketsKept; ++i) many.push_back(issued(tickets));
  EXPECT_FALSE(tickets.redeem(many.front()));
  EXPECT_TRUE(tickets.redeem(many.back()));
  EXPECT_TRUE(tickets.redeem(many[1]));
}

// The ticket a launcher page sends the browser on with.
std::string ticketIn(const std::string& page) {
  static const std::regex address("http://127\\.0\\.0\\.1:47960/gui\\?t=([0-9a-f]{64})\"");
  std::smatch m;
  return std::regex_search(page, m, address) ? m[1].str() : std::string();
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only this user can read a launcher; it is gone once its ticket is spent,
// has expired or has given way to newer ones.
TEST(GUITickets, ALauncherFileIsThisUsersAndGoesWithItsTicket) {
  using namespace std::chrono_literals;
  const std::string folder = std::filesystem::temp_directory_path() / "zanto-launchers-XXXXXX";
  std::string dir = folder;
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  testing::ManualClock clock;
  GUITickets tickets(clock);

  auto opened = tickets.issueLauncher(dir);
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string name = std::filesystem::path(*opened).filename();
  EXPECT_TRUE(isLauncherName(name)) << name;
  EXPECT_EQ(modeOf(*opened), 0600u);
  const std::string page = slurp(*opened);
  const std::string ticket = ticketIn(page);
  ASSERT_TRUE(isToken(ticket)) << page;
  EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos) << page;
  EXPECT_TRUE(tickets.redeem(ticket));
  EXPECT_FALSE(std::filesystem::exists(*opened));
  EXPECT_FALSE(tickets.redeem(ticket));

  auto late = tickets.issueLauncher(dir);
  ASSERT_TRUE(late);
  clock.advance(kGUITicketLifetime);
  EXPECT_FALSE(tickets.redeem(ticketIn(slurp(*late))));
  EXPECT_FALSE(std::filesystem::exists(*late));

  std::vector<std::string> burst;
  for (std::size_t i = 0; i <= kGUITicketsKept; ++i) burst.push_back(*tickets.issueLauncher(dir));
  EXPECT_FALSE(std::filesystem::exists(burst.front()));
  EXPECT_EQ(namesIn(dir).size(), kGUITicketsKept);

  // A stopped agent's launchers are removed at the next start; nothing else.
  put(dir + "/notes.html", "kept");
  put(dir + "/open-dashboard-0123.html", "kept: not a launcher's name");
  removeLeftoverLaunchers(dir);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"notes.html", "open-dashboard-0123.html"}));
  std::filesystem::remove_all(dir);
}

TEST(GUITickets, FileAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/a/.config/ZANTO/Sorvane/open-dashboard-0a.html",
       "file:///home/a/.config/ZANTO/Sorvane/open-dashboard-0a.html"},
      {"/Users/a/Library/Application Support/ZANTO",
       "file:///Users/a/Library/Application%20Support/ZANTO"},
      {"/home/é#?%", "file:///home/%C3%A9%23%3F%25"},
  };
  for (const auto& [path, address] : cases) EXPECT_EQ(fileAddress(path), address) << path;
}

}  // namespace
}  // namespace zanto
