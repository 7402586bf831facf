#include "inventory/media_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace zanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = BurstWindow::Clock;

TEST(BurstWindow, LooksAfterAQuietSpellOrAtTheLongestAfterTheFirstEvent) {
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    std::vector<int> eventsAtMs;
    int dueAtMs;  // -1: nothing due
  };
  const Case cases[] = {
      {"no news", {}, -1},
      {"one event", {0}, 100},
      {"a burst that settles", {0, 30, 60, 90}, 190},
      {"a stream that never settles", {0, 80, 160, 240, 320, 399}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BurstWindow burst(100ms, 400ms);
    for (int ms : c.eventsAtMs) burst.event(t0 + std::chrono::milliseconds(ms));
    if (c.dueAtMs < 0) {
      EXPECT_FALSE(burst.due());
    } else {
      ASSERT_TRUE(burst.due());
      EXPECT_EQ(*burst.due(), t0 + std::chrono::milliseconds(c.dueAtMs));
    }
  }
  BurstWindow burst(100ms, 400ms);
  burst.event(t0);
  burst.clear();
  EXPECT_FALSE(burst.due());
  burst.event(t0 + 1000ms);
  EXPECT_EQ(*burst.due(), t0 + 1100ms) << "a new burst counts from its own first event";
}

// The port as a test scripts it: a folder of mounted volumes, and a
// listener the test calls as udisks' signals would.
class ScriptedVolumeEvents final : public platform::VolumeEvents {
 public:
  explicit ScriptedVolumeEvents(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  std::vector<std::string> mountFolders() override { return folders_; }
  Result<std::string> listen(std::function<void()> changed) override {
    changed_ = std::move(changed);
    return std::string("scripted");
  }
  void signal() { changed_(); }

 private:
  std::vector<std::string> folders_;
  std::function<void()> changed_;
};

class MediaWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "media-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(volumes());
  }
  void TearDown() override {
    watch_.reset();
    fs::remove_all(root_);
  }

  std::string volumes() const { return root_ + "/Volumes"; }

  void start(std::vector<std::string> mountFolders) {
    events_ = std::make_unique<ScriptedVolumeEvents>(std::move(mountFolders));
    watch_ = std::make_unique<MediaWatch>(
        MediaWatchDeps{.events = *events_,
                       .mounts = [this] { return mounts(); },
                       .scan = [this](const std::vector<scanMount>& m) { scanned(m); },
                       .quiet = 50ms,
                       .longest = 200ms});
    ASSERT_TRUE(watch_->start());
    // The folders mounted at start are watched before any news counts.
    std::this_thread::sleep_for(100ms);
  }

  // Every folder under Volumes is a mounted volume.
  std::vector<scanMount> mounts() const {
    std::vector<scanMount> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(volumes(), ec))
      if (e.is_directory()) out.push_back({"/dev/disk4", e.path().string()});
    return out;
  }

  void scanned(const std::vector<scanMount>& m) {
    std::lock_guard lock(mutex_);
    ++scans_;
    lastMounts_ = m.size();
    cv_.notify_all();
  }

  // The number of scans once `n` have happened (or 5 s passed), and once
  // no other follows for a while.
  int scansAfter(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return scans_ >= n; });
    lock.unlock();
    std::this_thread::sleep_for(300ms);
    lock.lock();
    return scans_;
  }

  std::string root_;
  std::unique_ptr<ScriptedVolumeEvents> events_;
  std::unique_ptr<MediaWatch> watch_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int scans_ = 0;
  std::size_t lastMounts_ = 0;
};

void write(const std::string& path) {
  std::ofstream(path) << "key";
}

TEST_F(MediaWatchTest, NothingRunsWhileTheMediaStayAndABurstOfNewsMakesOneScan) {
  fs::create_directories(volumes() + "/KEYS");
  start({});
  EXPECT_EQ(scansAfter(0), 0) << "no scan at start, none while idle";
  for (int i = 0; i < 5; ++i) events_->signal();
  EXPECT_EQ(scansAfter(1), 1);
  EXPECT_EQ(lastMounts_, 1u);
  write(volumes() + "/KEYS/Alice-ZANTO-K-123456.zanto");
  EXPECT_EQ(scansAfter(2), 2) << "a volume mounted at start is watched from the start";
}

// On a Mac the volume folder appears under /Volumes; keys come in it, or
// in its .zanto folder made later; it goes on unplug.
TEST_F(MediaWatchTest, AMountAndTheKeyFoldersOfMountedVolumesAreWatched) {
  start({volumes()});
  EXPECT_EQ(scansAfter(0), 0);
  fs::create_directories(volumes() + "/KEYS");
  EXPECT_EQ(scansAfter(1), 1) << "the mount";
  write(volumes() + "/KEYS/Alice-ZANTO-K-123456.zanto");
  EXPECT_EQ(scansAfter(2), 2) << "a key at the volume's root";
  fs::create_directories(volumes() + "/KEYS/.zanto");
  EXPECT_EQ(scansAfter(3), 3) << "its key folder made";
  write(volumes() + "/KEYS/.zanto/Bob-ZANTO-K-654321.zanto");
  EXPECT_EQ(scansAfter(4), 4) << "a key in the key folder";
  fs::remove_all(volumes() + "/KEYS");
  EXPECT_GE(scansAfter(5), 5) << "the unmount";
  EXPECT_EQ(lastMounts_, 0u);
}

// The port lives on after the watch (the program's ports end last) and its
// thread may still bring news: that news reaches no descriptor the watch
// once held, nor what took its number since.
TEST_F(MediaWatchTest, NewsAfterTheWatchEndedTouchesNothing) {
  start({});
  watch_.reset();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  events_->signal();
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), -1);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(scansAfter(0), 0);
}

}  // namespace
}  // namespace zanto
