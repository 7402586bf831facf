#pragma once
// Time as a parameter: loops and timers with timing rules take a Clock, so
// tests drive them with a manual one and check their rules exactly.
#include <chrono>
#include <cstdint>

namespace zanto {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual void sleepFor(std::chrono::milliseconds d) = 0;

  // Wall time in whole Unix seconds.
  std::int64_t unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};

// The system's clock and a real sleep.
Clock& systemClock();

}  // namespace zanto
