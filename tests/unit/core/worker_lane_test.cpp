#include "core/worker_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace zanto {
namespace {

using namespace std::chrono_literals;
using Clock = WorkerLane::Clock;

// Every thread the lane may have runs at once; a burst beyond them waits as
// queued jobs and costs no thread.
TEST(WorkerLane, RunsUpToItsThreadsAtOnceAndQueuesTheRest) {
  WorkerLane lane({.maxThreads = 3});
  std::latch together(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    lane.submit([&, i, released] {
      if (i < 3) together.count_down();
      released.wait();
      ++done;
    });
  }
  together.wait();
  EXPECT_EQ(lane.threads(), 3u);
  EXPECT_EQ(lane.queued(), 7u);
  release.set_value();
  ASSERT_TRUE(lane.waitIdle(10s));
  EXPECT_EQ(done, 10);
}

// A stop lets what was queued run and joins every thread; what comes after
// it, or was still waiting for its time, never runs.
TEST(WorkerLane, StopFinishesQueuedWorkAndDropsTheRest) {
  WorkerLane lane({.maxThreads = 2});
  std::atomic<int> ran{0};
  std::atomic<bool> timerRan{false};
  lane.submitAfter(50ms, [&] { timerRan = true; });
  for (int i = 0; i < 20; ++i)
    lane.submit([&] {
      std::this_thread::sleep_for(2ms);
      ++ran;
    });
  EXPECT_TRUE(lane.stop(Clock::now() + 10s));
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(lane.threads(), 0u);
  lane.submit([&] { ++ran; });
  lane.submitAfter(0ms, [&] { ++ran; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran, 20);
  EXPECT_FALSE(timerRan);
}

// Timers run in the order they are due, none before its time, and one lone
// timer keeps a thread past the quiet spell until it is due.
TEST(WorkerLane, TimersRunWhenDue) {
  WorkerLane lane({.maxThreads = 2, .quiet = 20ms});
  std::mutex m;
  std::vector<std::pair<int, Clock::duration>> seen;
  const auto start = Clock::now();
  for (auto [id, delay] : {std::pair{3, 300ms}, {1, 60ms}, {2, 150ms}})
    lane.submitAfter(delay, [&, id = id] {
      std::lock_guard lock(m);
      seen.emplace_back(id, Clock::now() - start);
    });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lane.threads(), 1u) << "kept for the timers still due";
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(m);
    if (seen.size() == 3) break;
  }
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 1);
  EXPECT_EQ(seen[1].first, 2);
  EXPECT_EQ(seen[2].first, 3);
  EXPECT_GE(seen[0].second, 60ms);
  EXPECT_GE(seen[1].second, 150ms);
  EXPECT_GE(seen[2].second, 300ms);
}

TEST(WorkerLane, IdleThreadsLeaveAfterTheQuietSpell) {
  WorkerLane lane({.maxThreads = 4, .quiet = 30ms});
  std::latch together(4);
  for (int i = 0; i < 4; ++i)
    lane.submit([&] {
      together.count_down();
      together.wait();
    });
  ASSERT_TRUE(lane.waitIdle(10s));
  EXPECT_EQ(lane.threads(), 4u);
  const auto until = Clock::now() + 10s;
  while (lane.threads() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lane.threads(), 0u);
  // The next job gets a thread again.
  std::promise<void> ran;
  lane.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// A job that outlasts the stop's deadline is given up on: the stop returns
// at the deadline, the job's thread ends by itself once the job returns, and
// nothing of the lane is touched after it is gone (the sanitizers watch).
TEST(WorkerLane, AStopGivesUpOnAJobPastItsDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started, ended;
  std::atomic<bool> queuedRan{false};
  {
    WorkerLane lane({.maxThreads = 1});
    lane.submit([&, released] {
      started.set_value();
      released.wait();
      ended.set_value();
    });
    lane.submit([&] { queuedRan = true; });
    started.get_future().wait();
    const auto begun = Clock::now();
    EXPECT_FALSE(lane.stop(Clock::now() + 100ms));
    EXPECT_LT(Clock::now() - begun, 5s);
    EXPECT_EQ(lane.threads(), 0u);
  }
  release.set_value();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(queuedRan);
}

}  // namespace
}  // namespace zanto
