#include "core/worker_lane.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "os/os.h"

namespace zanto {

// Shared with the lane's threads, so that one let go at a stop still has
// what it touches until it ends.
struct WorkerLane::State : std::enable_shared_from_this<State> {
  explicit State(Settings s) : settings(s) {
    if (settings.maxThreads < 1) settings.maxThreads = 1;
  }

  Settings settings;
  mutable std::mutex mutex;
  std::condition_variable work;     // a job or a stop for an idle thread
  std::condition_variable changed;  // idle, or a thread left
  std::deque<Job> queue;
  std::multimap<Clock::time_point, Job> timed;
  std::list<std::thread> threads;  // every thread in run(), but those let go
  // The last thread that left, joined by the next one to leave or the stop:
  // a lane whose threads come and go keeps at most one ended thread unjoined.
  std::thread departed;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;

  void addThread();  // with the lock held
  void run();
  void moveDueJobs(Clock::time_point now);
  void leave(std::unique_lock<std::mutex>& lock);
};

void WorkerLane::State::addThread() {
  try {
    threads.emplace_back([self = shared_from_this()] { self->run(); });
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one of the others.
  }
}

void WorkerLane::State::moveDueJobs(Clock::time_point now) {
  while (!timed.empty() && timed.begin()->first <= now) {
    queue.push_back(std::move(timed.begin()->second));
    timed.erase(timed.begin());
  }
}

void WorkerLane::State::run() {
  platform::nameThisThread(settings.threadName);
  std::unique_lock lock(mutex);
  auto quietUntil = Clock::now() + settings.quiet;
  for (;;) {
    moveDueJobs(Clock::now());
    if (queue.empty()) {
      if (stopping) break;
      const auto now = Clock::now();
      // A timer keeps the last thread, which sleeps until it is due.
      const bool keptForTimer = !timed.empty() && threads.size() == 1;
      if (now >= quietUntil && !keptForTimer) break;
      auto until = keptForTimer ? Clock::time_point::max() : quietUntil;
      if (!timed.empty()) until = std::min(until, timed.begin()->first);
      ++idle;
      work.wait_until(lock, until);
      --idle;
      continue;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    ++running;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the lane counts as idle
    lock.lock();
    --running;
    quietUntil = Clock::now() + settings.quiet;
    if (queue.empty() && running == 0) changed.notify_all();
  }
  leave(lock);
}

void WorkerLane::State::leave(std::unique_lock<std::mutex>& lock) {
  const auto me = std::this_thread::get_id();
  std::thread mine;
  for (auto it = threads.begin(); it != threads.end(); ++it) {
    if (it->get_id() != me) continue;
    mine = std::move(*it);
    threads.erase(it);
    break;
  }
  // A thread let go at a stop has no handle left: nobody joins it.
  std::thread previous;
  if (mine.joinable()) previous = std::exchange(departed, std::move(mine));
  changed.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

WorkerLane::WorkerLane(Settings settings) : state_(std::make_shared<State>(settings)) {}

WorkerLane::~WorkerLane() {
  stop(Clock::now());
}

void WorkerLane::submit(Job job) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return;
  s.queue.push_back(std::move(job));
  // An idle thread for every queued job is woken; otherwise one more thread
  // is made while the lane has room for it.
  if (s.idle >= s.queue.size()) {
    s.work.notify_one();
    return;
  }
  if (s.threads.size() < s.settings.maxThreads) s.addThread();
}

void WorkerLane::submitAfter(std::chrono::milliseconds delay, Job job) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return;
  s.timed.emplace(Clock::now() + delay, std::move(job));
  // An idle thread looks at its wait again; a lane without threads makes
  // one; a lane whose threads are all busy runs the job after one of theirs.
  if (s.idle > 0)
    s.work.notify_all();
  else if (s.threads.empty())
    s.addThread();
}

std::size_t WorkerLane::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::size_t WorkerLane::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

bool WorkerLane::waitIdle(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.queue.empty() && s.running == 0; });
}

bool WorkerLane::stop(Clock::time_point deadline) {
  State& s = *state_;
  // Jobs dropped here are destroyed once the lock is let go: what they hold
  // may want the lane.
  std::multimap<Clock::time_point, Job> timed;
  std::deque<Job> queued;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  timed.swap(s.timed);
  s.work.notify_all();
  bool finished = s.changed.wait_until(lock, deadline, [&] { return s.threads.empty(); });
  if (!finished) {
    queued.swap(s.queue);
    // The idle threads leave at once; those still in a job are let go.
    s.changed.wait(lock, [&] { return s.threads.size() <= s.running; });
    finished = s.threads.empty() && queued.empty();
    for (auto& t : s.threads) t.detach();
    s.threads.clear();
  }
  std::thread last = std::move(s.departed);
  lock.unlock();
  if (last.joinable()) last.join();
  return finished;
}

}  // namespace zanto
