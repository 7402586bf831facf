/*
 * Broadcasts inventory changes through one shared pair, a counter and a signal that fires once. A
 * notification raises the counter and swaps in a new signal under one lock, then fires the old
 * one, which wakes its blocked threads and runs its callbacks. A watcher must call watchInventory
 * again to wait for the next change.
 */
#include "core/change_signal.h"

namespace zanto {

void WakeSignal::fire() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard guard(mutex_);
    if (fired_) return;
    fired_ = true;
    // Taking the list out lets the callbacks run unlocked, so they may call back into this signal
    // without deadlock.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, cb] : callbacks) cb();
}

bool WakeSignal::fired() const {
  std::lock_guard guard(mutex_);
  return fired_;
}

bool WakeSignal::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock guard(mutex_);
  return cv_.wait_for(guard, limit, [this] { return fired_; });
}

std::uint64_t WakeSignal::onFire(std::function<void()> callback) {
  {
    std::lock_guard guard(mutex_);
    if (!fired_) {
      // Numbers start at 1, so a returned 0 means the callback has already run.
      const std::uint64_t id = nextID_++;
      callbacks_.emplace_back(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void WakeSignal::forget(std::uint64_t id) {
  // Once fire() has taken the list this finds nothing, and the callback still runs.
  std::lock_guard guard(mutex_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

namespace {

struct ChangeSignal {
  std::mutex mutex;
  std::uint64_t seq = 0;
  std::shared_ptr<WakeSignal> current = std::make_shared<WakeSignal>();
};

ChangeSignal& changeSignal() {
  static ChangeSignal s;
  return s;
}

}  // namespace

void notifyGUIInventoryChange() {
  auto& s = changeSignal();
  std::shared_ptr<WakeSignal> old;
  {
    std::lock_guard guard(s.mutex);
    old = std::move(s.current);
    ++s.seq;
    s.current = std::make_shared<WakeSignal>();
  }
  // Fired outside the lock so a woken waiter may read the number at once;
  // the fresh signal is already in place, so nothing is missed.
  old->fire();
}

std::uint64_t guiInventorySeq() {
  auto& s = changeSignal();
  std::lock_guard guard(s.mutex);
  return s.seq;
}

InventoryWatch watchInventory() {
  auto& s = changeSignal();
  std::lock_guard guard(s.mutex);
  return {s.seq, s.current};
}

}  // namespace zanto
