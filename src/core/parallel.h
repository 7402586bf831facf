#pragma once
// Independent, mostly waiting work (tool runs, file reads) done side by side,
// with the results kept in input order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/short_tasks.h"

namespace zanto {

inline constexpr std::size_t kDefaultParallelism = kShortTaskThreads;

// How many such jobs may run at once; 1 runs them one at a time (benchmarks
// compare the two).
inline std::atomic<std::size_t>& parallelismLimit() {
  static std::atomic<std::size_t> limit{kDefaultParallelism};
  return limit;
}

// Calls job(i) for every i below count on up to `limit` threads (the calling
// thread among them, the others from the short-task executor) and returns the
// results in index order. The caller takes indices too, so the call ends even
// when every helper is busy elsewhere.
template <class T>
std::vector<T> parallelMap(std::size_t count, const std::function<T(std::size_t)>& job,
                           std::size_t limit = parallelismLimit().load()) {
  // One slot of its own per result: std::vector<bool> packs results into
  // shared bytes, which two threads must never write at once.
  struct Slot {
    T value{};
  };
  std::vector<Slot> slots(count);
  // Shared with the helpers: one that starts after the last index was taken
  // finds nothing to do and touches nothing else of this call.
  struct Progress {
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    Slot* slots = nullptr;
    const std::function<T(std::size_t)>* job = nullptr;
  };
  auto progress = std::make_shared<Progress>();
  progress->count = count;
  progress->slots = slots.data();
  progress->job = &job;
  auto work = [](Progress& p) {
    for (std::size_t i; (i = p.next.fetch_add(1)) < p.count;) {
      p.slots[i].value = (*p.job)(i);
      if (p.done.fetch_add(1) + 1 == p.count) {
        std::lock_guard lock(p.mutex);
        p.finished.notify_all();
      }
    }
  };
  const std::size_t extra = count == 0 ? 0 : std::min(count, std::max<std::size_t>(limit, 1)) - 1;
  for (std::size_t t = 0; t < extra; ++t)
    shortTasks().submit([progress, work] { work(*progress); });
  work(*progress);
  {
    std::unique_lock lock(progress->mutex);
    progress->finished.wait(lock, [&] { return progress->done.load() == count; });
  }
  std::vector<T> results;
  results.reserve(count);
  for (auto& slot : slots) results.push_back(std::move(slot.value));
  return results;
}

}  // namespace zanto
