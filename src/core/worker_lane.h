#pragma once
// A lane of work: up to a few threads and a queue. Jobs beyond the threads
// wait in the queue as memory, so a burst of slow jobs costs no more threads;
// threads are made on demand and leave after a quiet spell. A job may also
// wait for its time (a timer): it holds no thread meanwhile.
//
// The lane owns its threads and joins them when it stops. A job that is still
// running when the stop's deadline passes is given up on: its thread is let
// go, and ends by itself once the job returns, touching nothing of the owner.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zanto {

class WorkerLane {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::move_only_function<void()>;

  struct Settings {
    std::size_t maxThreads = 4;
    // How long a thread waits for a job before it leaves.
    std::chrono::milliseconds quiet{30'000};
    const char* threadName = "lane";  // as ps and /proc show it
  };

  explicit WorkerLane(Settings settings);
  // A stop that waits for no running job.
  ~WorkerLane();
  WorkerLane(const WorkerLane&) = delete;
  WorkerLane& operator=(const WorkerLane&) = delete;

  // Runs the job on a thread of the lane; once the lane stops it is dropped.
  void submit(Job job);
  // The same once `delay` has passed; dropped when the lane stops before.
  void submitAfter(std::chrono::milliseconds delay, Job job);

  std::size_t threads() const;
  std::size_t queued() const;
  // Until nothing is queued or running, at most `limit`; false past it.
  bool waitIdle(std::chrono::milliseconds limit);

  // Takes no more jobs and drops those waiting for their time; lets the
  // queued and running ones finish until `deadline`, and joins every thread.
  // False when a job still ran at the deadline: the jobs still queued are
  // dropped, and the threads of those running are let go.
  bool stop(Clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zanto
