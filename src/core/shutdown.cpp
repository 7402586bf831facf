/*
 * A single process-wide latch: closing it wakes all waiters, and it never reopens.
 */
#include "core/shutdown.h"

#include <condition_variable>
#include <mutex>

namespace zanto {
namespace {

class ShutdownSignal {
 public:
  void close() {
    std::call_once(once_, [this] {
      std::lock_guard guard(mutex_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  void wait() {
    std::unique_lock guard(mutex_);
    // The predicate makes a wait that begins after the close return at once, and sends a spurious
    // wakeup back to sleep.
    cv_.wait(guard, [this] { return closed_; });
  }

 private:
  std::once_flag once_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

ShutdownSignal& shutdownSignal() {
  static ShutdownSignal s;
  return s;
}

}  // namespace

void requestApplicationShutdown() {
  shutdownSignal().close();
}

void waitForApplicationShutdown() {
  shutdownSignal().wait();
}

}  // namespace zanto
