#include "platform/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#include <sys/event.h>
#else
#include <malloc.h>
#include <sys/inotify.h>
#endif

namespace zanto::platform {
namespace {

int fsyncRetried(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

#if defined(__APPLE__)
// F_FULLFSYNC reaches the medium; file systems without it (some network
// and FUSE ones) refuse it, and fsync is then the most there is.
int fullFsync(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return errno;
  return fsyncRetried(fd);
}

bool setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}
#endif

}  // namespace

int closeOnExecPipe(int fds[2]) {
#if defined(__APPLE__)
  // No pipe2 on macOS: the flag is set right after, before any spawn can
  // copy the descriptors (children are started by posix_spawn, which only
  // inherits what the file actions name).
  if (::pipe(fds) != 0) return errno;
  if (!setCloseOnExec(fds[0]) || !setCloseOnExec(fds[1])) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

int streamSocket() {
#if defined(__APPLE__)
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!setCloseOnExec(fd)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  preventSigpipe(fd);
  return fd;
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

void releaseFreeMemory() {
#if defined(__APPLE__)
  malloc_zone_pressure_relief(nullptr, 0);
#else
  ::malloc_trim(0);
#endif
}

void preventSigpipe(int fd) {
#if defined(__APPLE__)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;  // Linux sockets are written with MSG_NOSIGNAL instead
#endif
}

void nameThisThread(const char* name) {
  // Linux refuses names past 15 bytes; they are clipped alike on both
  // systems so that a thread has the same name everywhere.
  char clipped[16] = {};
  std::strncpy(clipped, name, sizeof clipped - 1);
#if defined(__APPLE__)
  ::pthread_setname_np(clipped);
#else
  ::pthread_setname_np(::pthread_self(), clipped);
#endif
}

std::string errorDescription(int err) {
  char buf[256];
#if defined(__APPLE__)
  // The XSI form: fills buf and returns 0.
  if (::strerror_r(err, buf, sizeof buf) != 0) return "unknown error";
  return buf;
#else
  // The GNU form may return a static string instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? text : "unknown error";
#endif
}

int flushFileToMedium(int fd) {
#if defined(__APPLE__)
  return fullFsync(fd);
#else
  return fsyncRetried(fd);
#endif
}

int flushFolderToMedium(int fd) {
#if defined(__APPLE__)
  const int err = fullFsync(fd);
#else
  const int err = fsyncRetried(fd);
#endif
  // Refused outright by file systems that keep no folder cache of their own.
  return err == EINVAL || err == ENOTSUP || err == ENOSYS ? 0 : err;
}

namespace {

// The folders above path, nearest first, up to and without top; only the
// nearest when path is not below top.
std::vector<std::string> foldersAbove(const std::string& path, std::string_view top) {
  while (top.size() > 1 && top.back() == '/') top.remove_suffix(1);
  std::vector<std::string> out;
  std::string folder = path;
  for (;;) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    folder.resize(slash);
    const bool below = !top.empty() && folder.size() > top.size() && folder.starts_with(top) &&
                       (top == "/" || folder[top.size()] == '/');
    if (!below) {
      if (out.empty()) out.push_back(folder);
      break;
    }
    out.push_back(folder);
  }
  return out;
}

}  // namespace

#if defined(__APPLE__)

PathWatch::PathWatch() {
  fd_ = ::kqueue();
  if (fd_ >= 0 && !setCloseOnExec(fd_)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PathWatch::~PathWatch() {
  for (int f : watched_) ::close(f);
  if (fd_ >= 0) ::close(fd_);
}

void PathWatch::watch(const std::string& path, std::string_view top) {
  if (fd_ < 0) return;
  for (int f : watched_) ::close(f);  // a closed file's events go with it
  watched_.clear();
  auto add = [this](const std::string& p) {
    const int f = ::open(p.c_str(), O_EVTONLY | O_CLOEXEC);
    if (f < 0) return;
    struct kevent change;
    EV_SET(&change, f, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0,
           nullptr);
    if (::kevent(fd_, &change, 1, nullptr, 0, nullptr) != 0) {
      ::close(f);
      return;
    }
    watched_.push_back(f);
  };
  add(path);
  for (const std::string& folder : foldersAbove(path, top)) add(folder);
}

bool PathWatch::wait() {
  if (fd_ < 0) return false;
  for (;;) {
    struct kevent event;
    const int n = ::kevent(fd_, nullptr, 0, &event, 1, nullptr);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

#else

PathWatch::PathWatch() {
  fd_ = ::inotify_init1(IN_CLOEXEC);
}

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void PathWatch::watch(const std::string& path, std::string_view top) {
  if (fd_ < 0) return;
  for (int wd : watched_) ::inotify_rm_watch(fd_, wd);
  watched_.clear();
  // A removal shows on an open file as a change of its link count.
  int wd = ::inotify_add_watch(fd_, path.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB);
  if (wd >= 0) watched_.push_back(wd);
  for (const std::string& folder : foldersAbove(path, top)) {
    wd = ::inotify_add_watch(fd_, folder.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
    if (wd >= 0) watched_.push_back(wd);
  }
}

bool PathWatch::wait() {
  if (fd_ < 0) return false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A watch that was replaced says so (IN_IGNORED): nothing changed.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask != IN_IGNORED) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

#endif

}  // namespace zanto::platform
