#include "os/os.h"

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
#include <sys/syscall.h>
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

int closeOnExecPipe(UniqueFd& read, UniqueFd& write, bool nonBlocking) {
  int fds[2];
  if (int err = closeOnExecPipe(fds); err != 0) return err;
  read.reset(fds[0]);
  write.reset(fds[1]);
  if (nonBlocking)
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return 0;
}

UniqueFd childExitDescriptor(pid_t pid) {
#if defined(__APPLE__)
  UniqueFd queue(::kqueue());
  if (!queue) return {};
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // A child that ended before the watch was set is refused with ESRCH:
  // there is nothing left to wait for, which an empty handle cannot say,
  // so a pipe that is readable at once stands in.
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) == 0) return queue;
  if (errno != ESRCH) return {};
  int ends[2];
  if (closeOnExecPipe(ends) != 0) return {};
  ::close(ends[1]);
  return UniqueFd(ends[0]);
#elif defined(SYS_pidfd_open)
  // A child that has ended but is not yet reaped still has its pidfd, which
  // is then readable at once.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return {};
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

void shareOneHeap() {
#if !defined(__APPLE__)
  ::mallopt(M_ARENA_MAX, 1);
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

}  // namespace zanto::platform
