#pragma once
// The bridge state: the one process-wide record of the server channel,
// guarded by the bridge lock (a reader/writer lock). The lock is held only to
// copy or assign values, never during a request, a file or the Keychain.
// A change of what the dashboard shows of it raises the dashboard's change
// signal, so an open page learns of it at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel_fault.h"
#include "core/json.h"

namespace zanto {

// The server origin and the device identity in use ("server.json").
struct remoteConfig {
  std::string ServerURL;
  std::string DeviceUID;

  bool operator==(const remoteConfig&) const = default;
};

// A server command whose dialog waits for the user at the desk; the polls
// are held until it ends.
struct deskCommand {
  std::int64_t id = 0;
  std::string type;
  std::chrono::system_clock::time_point since{};  // its first dialog

  bool operator==(const deskCommand&) const = default;
};

struct bridgeState {
  remoteConfig config;  // empty until pairing has resolved it
  std::string token;    // device token; empty when not paired
  bool connected = false;
  bool paired = false;
  std::string lastError;
  // What kind of failure the channel last met, from its source; set with
  // lastError by the poll loop, and by the pairing run whose requests fail.
  ChannelFault lastErrorKind = ChannelFault::None;
  PairingStep pairingStep = PairingStep::Unknown;
  std::chrono::system_clock::time_point lastSuccessAt{};  // epoch: never
  int failures = 0;
  OJson keyMetadata = OJson::object();  // per key uid, the server's data
  std::string publicIP;
  std::string canonicalServerURL;
  bool serverReachable = false;
  std::optional<deskCommand> commandAtDesk;
};

// A copy of the whole record, taken under the read lock.
bridgeState bridgeSnapshot();

// Runs f under the read lock; f must only copy what it needs.
void readBridge(const std::function<void(const bridgeState&)>& f);

// Runs f under the write lock; f must only assign. When the change shows on
// the dashboard (connected, paired, reachable, failing, the kind of the last
// error, origin, public address, canonical origin, key metadata, the command
// at the desk, the pairing step), the change signal is raised after the lock
// is released.
void updateBridge(const std::function<void(bridgeState&)>& f);

// The same without the signal, for an action that raises it itself, once
// for all it changes.
void updateBridgeSilently(const std::function<void(bridgeState&)>& f);

// The last error as the dashboard tells it apart: each run of digits counts
// as one, since a time-out or a port in a message changes with every failure
// while what went wrong does not.
std::string bridgeErrorKind(std::string_view message);

// The configured server origin (config.ServerURL), empty until configured.
std::string bridgeOrigin();

// For tests: back to the record as at start.
void resetBridgeStateForTest();

}  // namespace zanto
