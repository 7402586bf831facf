#include "platform/folder_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace zanto::platform {
namespace {

namespace fs = std::filesystem;

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "folder-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(watch_.error(), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // Whatever the kernel queued so far, taken now.
  bool news() {
    pollfd p{watch_.descriptor(), POLLIN, 0};
    ::poll(&p, 1, 200);
    return watch_.takeEvents();
  }

  std::string dir_;
  FolderWatch watch_;
};

void write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST_F(FolderWatchTest, EntriesThatComeGoOrAreWrittenAreNewsReadsAndOtherFoldersAreNot) {
  fs::create_directories(at("KEYS"));
  fs::create_directories(at("OTHER"));
  write(at("KEYS/old.txt"), "old");
  write(at("elsewhere.txt"), "x");
  watch_.watchOnly({at("KEYS")});
  ASSERT_EQ(watch_.watched(), std::vector<std::string>{at("KEYS")});
  ASSERT_FALSE(news());

  struct Case {
    const char* what;
    std::function<void()> act;
    bool news;
  };
  const Case cases[] = {
      {"a file made", [&] { write(at("KEYS/a.zanto"), "key"); }, true},
      {"a file written again in place", [&] { write(at("KEYS/old.txt"), "new"); }, true},
      {"a file moved in", [&] { fs::rename(at("elsewhere.txt"), at("KEYS/moved.zanto")); }, true},
      {"a file removed", [&] { fs::remove(at("KEYS/a.zanto")); }, true},
      {"a folder made", [&] { fs::create_directory(at("KEYS/.zanto")); }, true},
      {"a file read", [&] { std::ifstream(at("KEYS/old.txt")).get(); }, false},
      {"a file made in a folder not watched", [&] { write(at("OTHER/b.zanto"), "k"); }, false},
      {"a file made inside a subfolder", [&] { write(at("KEYS/.zanto/c.zanto"), "k"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(news(), c.news);
  }

  watch_.watchOnly({});
  EXPECT_TRUE(watch_.watched().empty());
  write(at("KEYS/after.zanto"), "k");
  EXPECT_FALSE(news()) << "a folder no longer watched tells nothing, nor does its dropping";
}

// A volume unplugged and another plugged under the same name: the new
// folder is watched, not the old one that moved away.
TEST_F(FolderWatchTest, AFolderReplacedUnderItsNameIsWatchedAnew) {
  fs::create_directories(at("Volumes/KEYS"));
  watch_.watchOnly({at("Volumes/KEYS"), at("Volumes/KEYS/.zanto")});
  EXPECT_EQ(watch_.watched(), std::vector<std::string>{at("Volumes/KEYS")})
      << "a folder that does not exist is left out";

  fs::rename(at("Volumes/KEYS"), at("gone"));
  EXPECT_TRUE(news()) << "the watched folder itself went";
  fs::create_directories(at("Volumes/KEYS/.zanto"));
  watch_.watchOnly({at("Volumes/KEYS"), at("Volumes/KEYS/.zanto")});
  EXPECT_EQ(watch_.watched().size(), 2u);
  (void)news();

  write(at("gone/stale.zanto"), "k");
  EXPECT_FALSE(news()) << "the folder that moved away is no longer watched";
  write(at("Volumes/KEYS/.zanto/fresh.zanto"), "k");
  EXPECT_TRUE(news());
}

TEST_F(FolderWatchTest, ALinkIsNotFollowed) {
  fs::create_directories(at("real"));
  fs::create_directory_symlink(at("real"), at("link"));
  watch_.watchOnly({at("link")});
  EXPECT_TRUE(watch_.watched().empty());
  write(at("real/a.zanto"), "k");
  EXPECT_FALSE(news());
}

}  // namespace
}  // namespace zanto::platform
