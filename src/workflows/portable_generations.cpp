#include "workflows/portable_generations.h"

#include <algorithm>

#include "core/util.h"
#include "os/os.h"

namespace zanto {
PortableGenerations::PortableGenerations(WallClock now, std::chrono::milliseconds lifetime)
    : now_(std::move(now)), lifetime_(lifetime) {}

bool PortableGenerations::expired(const pendingPortableGeneration& record,
                                  std::chrono::system_clock::time_point now) const {
  return now - record.CreatedAt > lifetime_;
}

PortableGenerations::~PortableGenerations() {
  // The thread uses the mutex, the map and the condition, so it must end before they do. The stop
  // request also wakes it from either wait in sweep.
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

void PortableGenerations::store(const std::string& id, pendingPortableGeneration record) {
  {
    std::lock_guard guard(mutex_);
    const auto now = now_();
    purgeLocked(now);
    // The lifetime counts from here; a CreatedAt set by the caller is overwritten.
    record.CreatedAt = now;
    records_.insert_or_assign(id, std::move(record));
  }
  changed_.notify_all();
}

std::optional<pendingPortableGeneration> PortableGenerations::take(const std::string& id) {
  std::optional<pendingPortableGeneration> record;
  {
    std::lock_guard guard(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    record = std::move(it->second);
    records_.erase(it);
    // Checked after the erase, so an expired record is gone too, and the caller gets the same
    // empty answer as for an unknown id.
    if (expired(*record, now_())) record.reset();
  }
  return record;
}

std::size_t PortableGenerations::purgeExpired() {
  std::lock_guard guard(mutex_);
  return purgeLocked(now_());
}

std::size_t PortableGenerations::size() const {
  std::lock_guard guard(mutex_);
  return records_.size();
}

std::size_t PortableGenerations::purgeLocked(std::chrono::system_clock::time_point now) {
  // Erasing destroys the record, and with it wipes its unlock key.
  return std::erase_if(records_, [&](const auto& entry) { return expired(entry.second, now); });
}

void PortableGenerations::startSweeper() {
  std::lock_guard guard(mutex_);
  if (!sweeper_.joinable())
    sweeper_ = std::jthread([this](std::stop_token stop) { sweep(std::move(stop)); });
}

void PortableGenerations::sweep(std::stop_token stop) {
  platform::nameThisThread("key-sweeper");
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    purgeLocked(now_());
    if (records_.empty()) {
      // The wait releases the mutex, so store and take can run meanwhile.
      changed_.wait(lock, stop, [&] { return !records_.empty(); });
      continue;
    }
    auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
      return a.second.CreatedAt < b.second.CreatedAt;
    });
    // Just past the end of the lifetime: a record is still good at exactly
    // 600 seconds.
    const auto due = oldest->second.CreatedAt + lifetime_ + std::chrono::milliseconds(1);
    // The false predicate ignores notifications from store: a newer record normally expires later
    // than the oldest. If the oldest is taken first, the thread just wakes, purges nothing and
    // picks the next one.
    changed_.wait_for(lock, stop, due - now_(), [] { return false; });
  }
}

PortableGenerations& portableGenerations() {
  static PortableGenerations generations;
  static std::once_flag started;
  std::call_once(started, [] { generations.startSweeper(); });
  return generations;
}

std::string newGenerationID() {
  return std::string(kGenerationPrefix) + randomToken().substr(0, 32);
}

}  // namespace zanto
