#include "core/durable_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/remote_config.h"
#include "browser_api/pairing.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "inventory/scan.h"
#include "settings/settings_file.h"
#include "support/log_marks.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as an empty string, so a comparison with "" does not
// prove that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the content can be read back
// on the next line.
void put(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type and keeps the permission and special bits.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so it needs a writable string, which afterwards holds the
    // real name.
    std::string pattern = (fs::temp_directory_path() / "durable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Folder, ReplacesTheWholeFileWithItsModeAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    unsigned beforeMode;
    std::string content;
    unsigned mode;
  };
  const Case cases[] = {
      {"new file", std::nullopt, 0, "{\n  \"a\": 1\n}", 0600},
      {"longer content over shorter", "short", 0600, std::string(70000, 'k'), 0600},
      {"shorter content over longer", std::string(70000, 'k'), 0600, "x", 0600},
      {"empty content", "old", 0600, "", 0600},
      {"mode of the new file, not of the old", "old", 0600, "notice\r\n", 0644},
      {"a file left open to others becomes owner-only", "old", 0666, "secret", 0600},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / "record";
    // The previous row left its file here; without this the "new file" row would replace one.
    fs::remove(path);
    // The mode is set by chmod because the umask could take bits away from a mode given at
    // creation, and the 0666 row needs them all.
    if (c.before) {
      put(path, *c.before);
      ::chmod(path.c_str(), c.beforeMode);
    }
    ASSERT_TRUE(writeFileDurably(path, c.content, c.mode)) << c.name;
    EXPECT_EQ(slurp(path), c.content) << c.name;
    // The mode asked for wins over that of the file replaced: 0666 before and 0600 asked gives
    // 0600.
    EXPECT_EQ(modeOf(path), c.mode) << c.name;
    // The listing must hold the target alone, which shows that the temporary beside it is gone.
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"record"}) << c.name;
  }
}

// A medium is outside ground: a link planted at the key's name must not
// send the bytes elsewhere.
TEST_F(Folder, LinkAtTheTargetIsReplacedNeverFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  put(outside / "victim", "untouched");
  const fs::path volume = dir_ / "volume";
  fs::create_directory(volume);
  fs::create_symlink(outside / "victim", volume / "key.zanto");
  // The content arrives by a rename, as the error text in the next test shows, and a rename takes
  // the place of the link itself, not of what it points to.
  ASSERT_TRUE(writeFileDurably(volume / "key.zanto", "key", 0600));
  EXPECT_FALSE(fs::is_symlink(volume / "key.zanto"));
  EXPECT_EQ(slurp(volume / "key.zanto"), "key");
  EXPECT_EQ(slurp(outside / "victim"), "untouched");
}

TEST_F(Folder, FailureLeavesTheTargetAndNoTemporary) {
  struct Case {
    const char* name;
    fs::path path;
    std::string message;
  };
  fs::create_directory(dir_ / "taken");
  put(dir_ / "taken" / "inside", "kept");
  const Case cases[] = {
      {"folder missing", dir_ / "gone" / "record",
       "open " + (dir_ / "gone" / "record").string() + ": no such file or directory"},
      {"a folder stands at the name", dir_ / "taken",
       "rename " + (dir_ / "taken").string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto written = writeFileDurably(c.path, "content", 0600);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().message, c.message) << c.name;
    EXPECT_EQ(written.error().kind, ErrorKind::Storage) << c.name;
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"taken"}) << c.name;
  }
  EXPECT_EQ(slurp(dir_ / "taken" / "inside"), "kept");
}

// A new key file never takes the place of one already there, nor of a
// link planted at its name.
TEST_F(Folder, CreatingNeverReplaces) {
  const fs::path path = dir_ / "Anna-ZANTO-K-100001.zanto";
  ASSERT_TRUE(createFileDurably(path.string(), "first", 0600));
  EXPECT_EQ(slurp(path), "first");
  auto again = createFileDurably(path.string(), "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kFileExists);
  EXPECT_EQ(again.error().kind, ErrorKind::Exists);
  EXPECT_EQ(slurp(path), "first");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.zanto");
  EXPECT_FALSE(createFileDurably((dir_ / "link.zanto").string(), "third", 0600));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"Anna-ZANTO-K-100001.zanto", "link.zanto"}));
}

// A temporary's name is a non-empty target name, ".tmp-" and exactly six ASCII letters or digits.
// Five, seven or an underscore among them do not match, so files of other origin are left alone.
TEST(TemporaryName, OnlyTheWritersOwnShape) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {"server.json.tmp-Ab12Cd", true},
      {"Alice-ZANTO-K-123456.zanto.tmp-000000", true},
      {"x.tmp-zzzzzz", true},
      {".tmp-Ab12Cd", false},  // no target name before it
      {"server.json.tmp-Ab12C", false},
      {"server.json.tmp-Ab12Cde", false},
      {"server.json.tmp-Ab_2Cd", false},
      {"server.json.tmp", false},
      {"key.zanto.tmp", false},  // the older fixed name, cleared where it is written
      {"server.json", false},
      {"pairing.json.unreadable-20250101T000000Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTemporaryName(c.name), c.temporary) << c.name;
}

TEST_F(Folder, LeftoverTemporariesGoRecordsStay) {
  put(dir_ / "server.json", "{}");
  put(dir_ / "server.json.tmp-Ab12Cd", "{\"server_url\":");
  put(dir_ / "gui_token.tmp-000000", "");
  put(dir_ / "notes.tmp", "kept");
  // The folder and the link have names of the right shape but stay: only regular files are
  // removed.
  fs::create_directory(dir_ / "folder.tmp-abcdef");
  fs::create_symlink(dir_ / "server.json", dir_ / "link.tmp-abcdef");
  // The vectors are compared in order, so the names must come back sorted, although a directory
  // listing has no fixed order.
  EXPECT_EQ(removeLeftoverTemporaries(dir_),
            (std::vector<std::string>{"gui_token.tmp-000000", "server.json.tmp-Ab12Cd"}));
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"folder.tmp-abcdef", "link.tmp-abcdef",
                                                  "notes.tmp", "server.json"}));
  EXPECT_EQ(slurp(dir_ / "server.json"), "{}");
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(removeLeftoverTemporaries(dir_ / "absent").empty());
}

// Runs each test on its own state folder by pointing HOME at a scratch one. HOME must be changed
// before ensureStateRoot, which would otherwise work in the real home, and is put back afterwards.
class StateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanto-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    saved_ = ::getenv("HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ASSERT_TRUE(ensureStateRoot());
    root_ = stateRootDir();
    // Marked last, so that lines logged during the set-up are not counted as the test's own.
    marks_.mark();
  }
  void TearDown() override {
    flushLog();  // lines still on their way would make the folders again
    ::setenv("HOME", saved_.c_str(), 1);
    fs::remove_all(home_);
  }
  std::string home_, saved_;
  fs::path root_;
  testing::LogMarks marks_;
};

// Covers one record in each condition: good, empty, filled with zero bytes, and absent. Only the
// middle two are set aside; the absent one is neither created nor logged.
TEST_F(StateRoot, RecoveryRemovesTemporariesAndSetsUnreadableRecordsAside) {
  put(root_ / "good.json", "{\"ok\":1}");
  put(root_ / "empty.json", "");
  put(root_ / "torn.json", std::string(16, '\0'));
  put(root_ / "good.json.tmp-q1w2e3", "{\"ok\":");
  put(root_ / "zanto_sorvane.log", "not a record\n");
  // The unary plus turns the lambda into a plain function pointer, the form the readability rules
  // have.
  const auto braces = +[](std::string_view c) { return c.starts_with('{'); };
  recoverStateRecords({{(root_ / "good.json").string(), braces},
                       {(root_ / "empty.json").string(), braces},
                       {(root_ / "torn.json").string(), braces},
                       {(root_ / "absent.json").string(), braces}});

  std::set<std::string> names = namesIn(root_);
  EXPECT_FALSE(names.contains("good.json.tmp-q1w2e3"));
  EXPECT_FALSE(names.contains("empty.json"));
  EXPECT_FALSE(names.contains("torn.json"));
  EXPECT_FALSE(names.contains("absent.json"));
  EXPECT_EQ(slurp(root_ / "good.json"), "{\"ok\":1}");
  // Only the 13 characters put there are compared, because log lines may have been added behind
  // them.
  EXPECT_EQ(slurp(root_ / "zanto_sorvane.log").substr(0, 13), "not a record\n");
  std::map<std::string, std::string> aside;  // record -> name it is kept under
  // The suffix after ".unreadable-" is not known in advance, so the copies are found by that
  // marker and filed under the part before it, such as "empty.json".
  for (const auto& name : names) {
    const auto at = name.find(".unreadable-");
    if (at != std::string::npos) aside[name.substr(0, at)] = name;
  }
  // Asserted before the lookups below: operator[] on a missing record would insert an empty name
  // and point at the folder itself.
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(slurp(root_ / aside["empty.json"]), "");
  EXPECT_EQ(slurp(root_ / aside["torn.json"]), std::string(16, '\0'));

  // The order is part of the check: temporaries go first, then the records in the order they were
  // passed in.
  const std::vector<std::string> logged = marks_.newLines();
  auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "STATE TEMPORARY REMOVED file=" + quoted(root_ / "good.json.tmp-q1w2e3"),
                        "STATE RECORD UNREADABLE file=" + quoted(root_ / "empty.json") +
                            " kept_as=" + quoted(root_ / aside["empty.json"]) + "; defaults apply",
                        "STATE RECORD UNREADABLE file=" + quoted(root_ / "torn.json") +
                            " kept_as=" + quoted(root_ / aside["torn.json"]) + "; defaults apply",
                    }));
}

// What cannot be a record is refused before a byte is read: a FIFO would
// hold start-up for ever, a sparse file of 1 GiB would take that much
// memory. Each goes aside at start-up like a record that does not decode.
TEST_F(StateRoot, WhatCannotBeARecordIsRefusedUnreadAndSetAside) {
  const fs::path fifo = root_ / "server.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sparse = root_ / "zanto_sorvane.ini";
  put(sparse, "");
  fs::resize_file(sparse, std::uintmax_t{1} << 30);
  const fs::path folder = root_ / "pairing.json";
  fs::create_directory(folder);
  const fs::path largest = root_ / "manual_keys.json";
  put(largest, std::string(kMaxRecordSize, ' '));

  for (const fs::path& refused : {fifo, sparse, folder}) {
    auto read = readWholeFile(refused.string());
    ASSERT_FALSE(read) << refused;
  }
  EXPECT_EQ(readWholeFile(sparse.string()).error().message,
            "read " + sparse.string() + ": larger than 524288 bytes");
  EXPECT_EQ(readWholeFile(fifo.string()).error().message,
            "read " + fifo.string() + ": not a regular file");
  EXPECT_EQ(readWholeFile(largest.string())->size(), kMaxRecordSize);
  // Where a link must not be followed, it is not.
  const fs::path link = root_ / "link.json";
  fs::create_symlink(largest, link);
  EXPECT_TRUE(readWholeFile(link.string()));
  EXPECT_FALSE(readWholeFile(link.string(), kMaxRecordSize, FollowLinks::No));

  const auto any = +[](std::string_view) { return true; };
  recoverStateRecords({{fifo.string(), any},
                       {sparse.string(), any},
                       {folder.string(), any},
                       {largest.string(), any}});
  const std::set<std::string> names = namesIn(root_);
  for (const char* gone : {"server.json", "zanto_sorvane.ini", "pairing.json"}) {
    EXPECT_FALSE(names.contains(gone)) << gone;
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& n) {
                              return n.starts_with(std::string(gone) + ".unreadable-");
                            }),
              1)
        << gone;
  }
  EXPECT_TRUE(names.contains("manual_keys.json"));
}

// The state root is this user's alone: one others may enter is closed,
// one of another user refused.
TEST_F(StateRoot, AnOpenStateRootIsClosedAndAForeignOneRefused) {
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  ASSERT_TRUE(secureStateRoot());
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(marks_.newLines(),
            (std::vector<std::string>{"STATE DIRECTORY CLOSED path=\"" + root_.string() +
                                      "\" mode=0777 now=0700"}));
  ASSERT_TRUE(secureStateRoot());
  EXPECT_TRUE(marks_.newLines().empty());

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  auto refused = secureStateRoot();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "state directory " + root_.string() +
                                         " belongs to another user (uid 65534); it is not used");
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(::chown(root_.c_str(), ::geteuid(), ::getegid()), 0);
}

// Two bad copies in the same second are both kept.
TEST_F(StateRoot, SetAsideNeverOverwritesAnEarlierCopy) {
  const fs::path record = root_ / "pairing.json";
  put(record, "first");
  auto a = setRecordAside(record);
  put(record, "second");
  auto b = setRecordAside(record);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(slurp(*a), "first");
  EXPECT_EQ(slurp(*b), "second");
  // The record is moved, not copied, so its owner finds no file under the old name.
  EXPECT_FALSE(fs::exists(record));
}

// What each owner of a record takes for content it can read; anything else
// is set aside at start-up and the owner starts from its defaults.
TEST(StateRecords, EachOwnerTellsItsReadableContent) {
  using Rule = bool (*)(std::string_view);
  struct Case {
    const char* record;
    Rule rule;
    std::string content;
    bool readable;
  };
  const std::string uid = "ZTVL-0123456789abcdef0123456789abcdef";
  // The settings text is lenient: empty content, bad lines and a stray non-UTF-8 byte pass, and
  // zero bytes do not. The server and pairing records need a JSON object whose known fields are
  // strings, and the manual keys an array of strings or nulls. An explicit length of 23 keeps the
  // three zero bytes behind the 20 characters of text, which a plain literal would lose.
  const Case cases[] = {
      {"settings", userSettingsTextReadable, formatUserSettings(userSettings{}), true},
      {"settings", userSettingsTextReadable, "", true},
      {"settings", userSettingsTextReadable, "[ZANTO]\r\nbad line\r\n; caf\xe9\r\n", true},
      {"settings", userSettingsTextReadable, std::string("server_url=https://a\0\0\0", 23), false},
      {"settings", userSettingsTextReadable, std::string(512, '\0'), false},
      {"server", remoteConfigReadable,
       "{\n  \"server_url\": \"https://z.example\",\n  \"device_uid\": \"" + uid + "\"\n}", true},
      {"server", remoteConfigReadable, "{}", true},
      {"server", remoteConfigReadable, "", false},
      {"server", remoteConfigReadable, "{\n  \"server_url\": \"https://z.ex", false},
      {"server", remoteConfigReadable, "{\"server_url\": 5}", false},
      {"server", remoteConfigReadable, "[]", false},
      {"pairing", pairingRecordReadable,
       "{\n  \"paired_origin\": \"https://z.example\",\n  \"token\": \"" + std::string(64, 'a') +
           "\"\n}",
       true},
      // Refused at load (an origin that cannot pair, a short token) but
      // readable: such a file is left as it is.
      {"pairing", pairingRecordReadable, "{\"paired_origin\": \"ftp://x\", \"token\": \"t\"}",
       true},
      {"pairing", pairingRecordReadable, "", false},
      {"pairing", pairingRecordReadable, "{\"token\": [1]}", false},
      {"pairing", pairingRecordReadable, std::string(40, '\0'), false},
      {"manual keys", manualKeyListReadable, "[\n  \"/Users/a/k.zanto\",\n  null\n]", true},
      {"manual keys", manualKeyListReadable, "[]", true},
      {"manual keys", manualKeyListReadable, "", false},
      {"manual keys", manualKeyListReadable, "[\n  \"/Users/a/k.za", false},
      {"manual keys", manualKeyListReadable, "{\"a\": \"b\"}", false},
      {"manual keys", manualKeyListReadable, "[1]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.rule(c.content), c.readable) << c.record << ": " << c.content;
}

}  // namespace
}  // namespace zanto
