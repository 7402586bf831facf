/*
 * Supplies one shared Clock backed by real time: reads take the system wall clock, and sleeps
 * block the calling thread.
 */
#include "core/clock.h"

#include <thread>

namespace zanto {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zanto
