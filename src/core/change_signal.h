#pragma once
// The inventory change signal: a sequence number and a one-shot wake-up that
// is replaced in the same locked step that raises the number, so a waiter
// that read both together can never miss a change.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zanto {

class WakeSignal {
 public:
  void fire();
  bool fired() const;
  // True when fired before the limit.
  bool waitFor(std::chrono::milliseconds limit);
  // Runs the callback once the signal fires (at once when it already has).
  // The number returned withdraws it with forget() before then, so a waiter
  // that gives up leaves nothing behind.
  std::uint64_t onFire(std::function<void()> callback);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::uint64_t nextID_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

struct InventoryWatch {
  std::uint64_t seq = 0;
  std::shared_ptr<WakeSignal> signal;
};

void notifyGUIInventoryChange();
std::uint64_t guiInventorySeq();
// The number and the current wake-up signal, read together.
InventoryWatch watchInventory();

}  // namespace zanto
