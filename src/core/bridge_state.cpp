#include "core/bridge_state.h"

#include <mutex>
#include <shared_mutex>

namespace zanto {
namespace {

struct GuardedBridge {
  std::shared_mutex lock;
  bridgeState state;
};

GuardedBridge& bridge() {
  static GuardedBridge b;
  return b;
}

}  // namespace

bridgeState bridgeSnapshot() {
  auto& b = bridge();
  std::shared_lock guard(b.lock);
  return b.state;
}

void readBridge(const std::function<void(const bridgeState&)>& f) {
  auto& b = bridge();
  std::shared_lock guard(b.lock);
  f(b.state);
}

void updateBridge(const std::function<void(bridgeState&)>& f) {
  auto& b = bridge();
  std::unique_lock guard(b.lock);
  f(b.state);
}

std::string bridgeOrigin() {
  auto& b = bridge();
  std::shared_lock guard(b.lock);
  return b.state.config.ServerURL;
}

void resetBridgeStateForTest() {
  updateBridge([](bridgeState& s) { s = bridgeState{}; });
}

}  // namespace zanto
