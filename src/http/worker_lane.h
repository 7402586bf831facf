#pragma once
// A lane of work: up to a few threads and a queue. Jobs beyond the threads
// wait in the queue as memory, so a burst of slow jobs costs no more threads;
// threads are made on demand and leave after a quiet spell.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zanto {

class WorkerLane : public std::enable_shared_from_this<WorkerLane> {
 public:
  explicit WorkerLane(std::size_t maxThreads) : max_(maxThreads < 1 ? 1 : maxThreads) {}

  void submit(std::move_only_function<void()> job);
  std::size_t threads() const;
  std::size_t queued() const;
  // Until nothing is queued or running, at most `limit`; false past it.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t max_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::condition_variable idleCv_;
};

}  // namespace zanto
