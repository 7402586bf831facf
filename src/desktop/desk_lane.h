#pragma once
// The desktop lane: short desk jobs (notifications) in the order they were
// sent, one at a time.
#include <chrono>
#include <functional>

namespace zanto {

// Runs a short desktop job (a notification) on the desktop lane: one
// thread, so notifications show in the order they were sent, and at most 64
// jobs waiting; beyond that the job is dropped, so a burst of events never
// piles up threads or processes.
void runOnDesktopLane(std::move_only_function<void()> job);

// Until the desktop lane has nothing queued or running, at most `limit`.
bool waitForDesktopLane(std::chrono::milliseconds limit);

// At the program's end: lets what is queued run until `deadline`, then
// joins the lane's thread; false when a job still running was given up on.
bool stopDesktopLane(std::chrono::steady_clock::time_point deadline);

}  // namespace zanto
