#pragma once
// The key inventory looks again as soon as the media change: a volume
// mounted or unmounted, or a file that comes, goes or is written in a key
// folder of a mounted volume (its root and ".zanto"). A burst of such news
// makes one scan, whose changes the observer logs, shows and signals; while
// the media stay as they are nothing runs (no timer, no scan).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "os/unique_fd.h"
#include "platform/folder_watch.h"
#include "platform/removable_drives.h"
#include "platform/volume_events.h"

namespace zanto {

// When a burst of news has settled: a quiet spell after its last event, and
// at most `longest` after its first, so a long stream of writes (photos
// copied onto a stick) still gets a look now and then.
class BurstWindow {
 public:
  using Clock = std::chrono::steady_clock;
  BurstWindow(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
      : quiet_(quiet), longest_(longest) {}
  void event(Clock::time_point now);
  // When to look; nothing while no news waits.
  std::optional<Clock::time_point> due() const;
  void clear() { waiting_ = false; }

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds longest_;
  bool waiting_ = false;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

struct MediaWatchDeps {
  platform::VolumeEvents& events;
  // The mounted volumes to search, asked after each burst.
  std::function<std::vector<scanMount>()> mounts;
  // One look at the keys of those volumes.
  std::function<void(const std::vector<scanMount>&)> scan;
  std::chrono::milliseconds quiet{100};
  std::chrono::milliseconds longest{400};
};

class MediaWatch {
 public:
  explicit MediaWatch(MediaWatchDeps deps) : deps_(std::move(deps)) {}
  // Ends the watching thread and waits for it.
  ~MediaWatch();
  MediaWatch(const MediaWatch&) = delete;
  MediaWatch& operator=(const MediaWatch&) = delete;

  // Starts the watching thread, which first watches the volumes mounted now
  // (without a scan) and logs what it listens to. The error: nothing at all
  // can be watched (the inventory is then looked at only when asked, as
  // without a watch).
  Status start();

 private:
  void run();
  void poke();
  std::vector<std::string> foldersFor(const std::vector<scanMount>& mounts) const;

  MediaWatchDeps deps_;
  std::vector<std::string> mountFolders_;
  platform::FolderWatch folders_;  // used by the watching thread alone once it runs
  platform::UniqueFd wakeRead_;
  // The write end, shared with the port's listener: the port outlives the
  // watch and may still call it after the watch is gone.
  struct Waker;
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zanto
