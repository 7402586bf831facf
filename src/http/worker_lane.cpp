#include "http/worker_lane.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "os/os.h"

namespace zanto {

void WorkerLane::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  // An idle thread for every queued job is woken; otherwise one more thread
  // is made while the lane has room for it.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_) {
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for one of the others.
    }
  }
}

std::size_t WorkerLane::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t WorkerLane::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool WorkerLane::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idleCv_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerLane::run() {
  platform::nameThisThread("lane");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the lane counts as idle
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idleCv_.notify_all();
  }
}

}  // namespace zanto
