#pragma once
// A clock that moves only when told to or when slept on, and keeps a record
// of every sleep.
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace zanto::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unixSeconds = 1'700'000'000)
      : now_(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds))) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard g(mutex_);
    return now_;
  }
  void sleepFor(std::chrono::milliseconds d) override {
    std::lock_guard g(mutex_);
    sleeps_.push_back(d);
    now_ += d;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard g(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard g(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace zanto::testing
