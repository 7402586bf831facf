#include "inventory/media_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "os/os.h"

namespace zanto {

void BurstWindow::event(Clock::time_point now) {
  if (!waiting_) first_ = now;
  waiting_ = true;
  last_ = now;
}

std::optional<BurstWindow::Clock::time_point> BurstWindow::due() const {
  if (!waiting_) return std::nullopt;
  return std::min(last_ + quiet_, first_ + longest_);
}

struct MediaWatch::Waker {
  std::mutex mutex;
  platform::UniqueFd fd;

  void poke() {
    std::lock_guard lock(mutex);
    if (fd.get() < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up: nothing is lost.
    (void)!::write(fd.get(), &byte, 1);
  }
};

MediaWatch::~MediaWatch() {
  if (thread_.joinable()) {
    stopping_ = true;
    poke();
    thread_.join();
  }
  if (waker_) {
    std::lock_guard lock(waker_->mutex);
    waker_->fd.reset();
  }
}

void MediaWatch::poke() {
  waker_->poke();
}

std::vector<std::string> MediaWatch::foldersFor(const std::vector<scanMount>& mounts) const {
  std::vector<std::string> folders = mountFolders_;
  for (const auto& m : mounts) {
    folders.push_back(m.Mount);
    folders.push_back(joinPath(m.Mount, ".zanto"));
  }
  return folders;
}

Status MediaWatch::start() {
  if (thread_.joinable()) return {};
  waker_ = std::make_shared<Waker>();
  if (int err = platform::closeOnExecPipe(wakeRead_, waker_->fd, true); err != 0)
    return fail("media watch: " + platform::errorDescription(err));
  mountFolders_ = deps_.events.mountFolders();
  std::vector<std::string> sources = mountFolders_;
  auto listening = deps_.events.listen([waker = waker_] { waker->poke(); });
  if (!listening) {
    logf("MEDIA WATCH UNAVAILABLE source=volumes error=%q", listening.error().message);
  } else if (!listening->empty()) {
    sources.push_back(*listening);
  }
  if (folders_.error() != 0) {
    logf("MEDIA WATCH UNAVAILABLE source=folders error=%q",
         platform::errorDescription(folders_.error()));
    if (!listening || listening->empty()) return fail("media watch unavailable");
  }
  std::string via;
  for (const auto& s : sources) via += (via.empty() ? "" : ", ") + s;
  thread_ = std::thread([this, via] {
    platform::nameThisThread("media-watch");
    folders_.watchOnly(foldersFor(deps_.mounts()));
    logf("MEDIA WATCH STARTED via=%q folders=%d", via, folders_.watched().size());
    run();
  });
  return {};
}

void MediaWatch::run() {
  BurstWindow burst(deps_.quiet, deps_.longest);
  for (;;) {
    int timeout = -1;
    if (auto due = burst.due()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*due - BurstWindow::Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
    }
    pollfd fds[2] = {{wakeRead_.get(), POLLIN, 0}, {folders_.descriptor(), POLLIN, 0}};
    const int ready = ::poll(fds, folders_.descriptor() >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return;
    const auto now = BurstWindow::Clock::now();
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
      }
      if (stopping_) return;
      burst.event(now);
    }
    if ((fds[1].revents & POLLIN) && folders_.takeEvents()) burst.event(now);
    if (auto due = burst.due(); due && BurstWindow::Clock::now() >= *due) {
      burst.clear();
      // The folders are watched before they are read, so a key written
      // during the scan brings another look rather than none.
      const std::vector<scanMount> mounts = deps_.mounts();
      folders_.watchOnly(foldersFor(mounts));
      deps_.scan(mounts);
    }
  }
}

}  // namespace zanto
