#include "platform/folder_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>

#if defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#else
#include <sys/inotify.h>
#endif

namespace zanto::platform {

#if defined(__APPLE__)

FolderWatch::FolderWatch() : fd_(::kqueue()) {
  if (!fd_) {
    error_ = errno;
    return;
  }
  int flags = ::fcntl(fd_.get(), F_GETFD);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFD, flags | FD_CLOEXEC) != 0) error_ = errno;
}

namespace {

// A folder opened for its events alone: an unmount is not held up by it.
// The caller owns the descriptor returned.
int watchHandle(int queue, const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_EVTONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  struct kevent change;
  EV_SET(&change, fd.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) return -1;
  return fd.release();
}

// The folder's own descriptor, closed with its entry, ends its event.
void endHandle(int, int) {}

}  // namespace

bool FolderWatch::takeEvents() {
  if (!fd_) return false;
  const std::set<int> live = liveHandles();
  bool news = false;
  struct kevent events[32];
  const timespec none{0, 0};
  for (;;) {
    int n = ::kevent(fd_.get(), nullptr, 0, events, 32, &none);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i)
      if (live.contains(static_cast<int>(events[i].ident))) news = true;
  }
  return news;
}

#else

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_) error_ = errno;
}

namespace {

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

int watchHandle(int queue, const std::string& folder) {
  return ::inotify_add_watch(queue, folder.c_str(), kEntryEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
}

void endHandle(int queue, int handle) {
  // The kernel may have ended it already (the folder went, its volume was
  // unmounted): that is no failure.
  (void)::inotify_rm_watch(queue, handle);
}

}  // namespace

bool FolderWatch::takeEvents() {
  if (!fd_) return false;
  const std::set<int> live = liveHandles();
  bool news = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // Events were lost: anything may have happened.
      if (e->mask & IN_Q_OVERFLOW) news = true;
      // IN_IGNORED alone is the end of a watch, which the events before it
      // (a deletion, an unmount) or this object's own drop already told of.
      if (live.contains(e->wd) && (e->mask & (kEntryEvents | IN_UNMOUNT))) news = true;
    }
  }
  return news;
}

#endif

FolderWatch::~FolderWatch() {
  if (!fd_) return;
  for (const auto& [name, w] : folders_) endHandle(fd_.get(), w.handle);
}

void FolderWatch::drop(const std::string& folder) {
  auto it = folders_.find(folder);
  if (it == folders_.end()) return;
  const int handle = it->second.handle;
  folders_.erase(it);
  // Two names of one folder share its inotify watch.
  for (const auto& [name, w] : folders_)
    if (w.handle == handle) return;
  endHandle(fd_.get(), handle);
}

void FolderWatch::watchOnly(const std::vector<std::string>& folders) {
  if (!fd_) return;
  const std::set<std::string> wanted(folders.begin(), folders.end());
  for (auto it = folders_.begin(); it != folders_.end();) {
    const std::string name = (it++)->first;
    if (!wanted.contains(name)) drop(name);
  }
  for (const auto& folder : wanted) {
    struct stat st {};
    const bool present = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    auto it = folders_.find(folder);
    if (it != folders_.end()) {
      if (present && it->second.dev == st.st_dev && it->second.ino == st.st_ino) continue;
      drop(folder);
    }
    if (!present) continue;
    const int handle = watchHandle(fd_.get(), folder);
    if (handle < 0) continue;
    Watched& w = folders_[folder];
    w = Watched{st.st_dev, st.st_ino, handle, {}};
#if defined(__APPLE__)
    w.opened.reset(handle);
#endif
  }
}

std::set<int> FolderWatch::liveHandles() const {
  std::set<int> live;
  for (const auto& [name, w] : folders_) live.insert(w.handle);
  return live;
}

std::vector<std::string> FolderWatch::watched() const {
  std::vector<std::string> out;
  for (const auto& [name, w] : folders_) out.push_back(name);
  return out;
}

}  // namespace zanto::platform
