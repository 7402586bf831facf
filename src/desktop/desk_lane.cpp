#include "desktop/desk_lane.h"

#include <memory>

#include "core/worker_lane.h"

namespace zanto {
namespace {

WorkerLane& desktopLane() {
  static WorkerLane lane({.maxThreads = 1});
  return lane;
}

}  // namespace

void runOnDesktopLane(std::move_only_function<void()> job) {
  // The caller is not told that its job was dropped.
  if (desktopLane().queued() >= 64) return;
  desktopLane().submit(std::move(job));
}

bool waitForDesktopLane(std::chrono::milliseconds limit) {
  return desktopLane().waitIdle(limit);
}

bool stopDesktopLane(std::chrono::steady_clock::time_point deadline) {
  return desktopLane().stop(deadline);
}

}  // namespace zanto
