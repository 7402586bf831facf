#pragma once
// A file descriptor that closes itself: moved, never copied, so each open
// descriptor has exactly one owner and no path forgets to close it.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zanto::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor to the caller, who then closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is held (once: close is never retried, the descriptor is
  // gone whatever it answers) and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and says how that went: 0, or the errno (where the last
  // bytes of a file are stored only at its close, a failure shows there).
  int close() noexcept {
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace zanto::platform
