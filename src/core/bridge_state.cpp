#include "core/bridge_state.h"

#include <mutex>
#include <shared_mutex>

#include "core/change_signal.h"

namespace zanto {
namespace {

// What the dashboard shows of the record.
struct PageView {
  bool connected = false;
  bool paired = false;
  bool serverReachable = false;
  bool failing = false;
  std::string errorKind;
  ChannelFault fault = ChannelFault::None;
  PairingStep pairingStep = PairingStep::Unknown;
  std::string origin;
  std::string publicIP;
  std::string canonicalServerURL;
  std::optional<deskCommand> commandAtDesk;
  OJson keyMetadata;

  // Compares member by member, so a field added here and filled in pageView takes part in the
  // signal.
  bool operator==(const PageView&) const = default;
};

PageView pageView(const bridgeState& s) {
  return {s.connected,
          s.paired,
          s.serverReachable,
          s.failures > 0,
          bridgeErrorKind(s.lastError),
          s.lastErrorKind,
          s.pairingStep,
          s.config.ServerURL,
          s.publicIP,
          s.canonicalServerURL,
          s.commandAtDesk,
          s.keyMetadata};
}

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
  bool shown = false;
  {
    std::unique_lock guard(b.lock);
    // Failures going from 0 to 1 change the view; from 1 to 2 they do not, so repeated failures of
    // one kind stay quiet.
    const PageView before = pageView(b.state);
    f(b.state);
    shown = !(pageView(b.state) == before);
  }
  if (shown) notifyGUIInventoryChange();
}

void updateBridgeSilently(const std::function<void(bridgeState&)>& f) {
  auto& b = bridge();
  std::unique_lock guard(b.lock);
  f(b.state);
}

// Writes one '#' at the first digit of a run and skips the rest: "port 8080 after 15s" becomes
// "port # after #s".
std::string bridgeErrorKind(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const bool digit = message[i] >= '0' && message[i] <= '9';
    if (!digit) {
      out.push_back(message[i]);
    } else if (i == 0 || message[i - 1] < '0' || message[i - 1] > '9') {
      out.push_back('#');
    }
  }
  return out;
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
