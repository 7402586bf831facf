#include "core/parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/short_tasks.h"

namespace zanto {
namespace {

// Results land in input order whatever the thread that made them; bools too,
// whose std::vector packs eight to a byte (ThreadSanitizer reports a shared
// byte written from two threads).
TEST(ParallelMap, EveryResultInItsPlace) {
  for (std::size_t limit : {1u, 3u, 16u}) {
    auto flags = parallelMap<bool>(
        5000, [](std::size_t i) { return (i * 7) % 3 == 0; }, limit);
    ASSERT_EQ(flags.size(), 5000u);
    for (std::size_t i = 0; i < flags.size(); ++i) ASSERT_EQ(flags[i], (i * 7) % 3 == 0) << i;
    auto texts = parallelMap<std::string>(
        300, [](std::size_t i) { return std::to_string(i); }, limit);
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(i));
  }
  EXPECT_TRUE(parallelMap<int>(0, [](std::size_t) { return 1; }).empty());
}

// The helpers run at the same time as the caller: every job of a round of
// three waits for the other two.
TEST(ParallelMap, JobsRunTogether) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t count = 0;
  auto together = parallelMap<bool>(
      3,
      [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++count;
        arrived.notify_all();
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return count >= 3; });
      },
      3);
  EXPECT_EQ(together, std::vector<bool>({true, true, true}));
}

// With every thread of the executor held by other work the caller does the
// whole job itself, and the helpers that start later find nothing left.
TEST(ParallelMap, EndsWhileTheExecutorIsBusy) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  for (std::size_t i = 0; i < kShortTaskThreads; ++i) {
    shortTasks().submit([&] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    });
  }
  auto squares = parallelMap<std::size_t>(
      50, [](std::size_t i) { return i * i; }, kShortTaskThreads);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(shortTasks().waitIdle(std::chrono::seconds(20)));
  for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i);
}

}  // namespace
}  // namespace zanto
