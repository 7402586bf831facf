#pragma once
// Independent, mostly waiting work (tool runs, file reads) done side by side,
// with the results kept in input order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace zanto {

inline constexpr std::size_t kDefaultParallelism = 16;

// How many such jobs may run at once; 1 runs them one at a time (benchmarks
// compare the two).
inline std::atomic<std::size_t>& parallelismLimit() {
  static std::atomic<std::size_t> limit{kDefaultParallelism};
  return limit;
}

// Calls job(i) for every i below count on up to `limit` threads (the calling
// thread among them) and returns the results in index order.
template <class T>
std::vector<T> parallelMap(std::size_t count, const std::function<T(std::size_t)>& job,
                           std::size_t limit = parallelismLimit().load()) {
  // One slot of its own per result: std::vector<bool> packs results into
  // shared bytes, which two threads must never write at once.
  struct Slot {
    T value{};
  };
  std::vector<Slot> slots(count);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) slots[i].value = job(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t extra = count == 0 ? 0 : std::min(count, std::max<std::size_t>(limit, 1)) - 1;
  helpers.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others, and this thread, do the rest
    }
  }
  if (count > 0) worker();
  for (auto& h : helpers) h.join();
  std::vector<T> results;
  results.reserve(count);
  for (auto& slot : slots) results.push_back(std::move(slot.value));
  return results;
}

}  // namespace zanto
