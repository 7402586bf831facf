#pragma once
// The bridge state: the one process-wide record of the server channel,
// guarded by the bridge lock (a reader/writer lock). The lock is held only to
// copy or assign values, never during a request, a file or the Keychain.
#include <chrono>
#include <functional>
#include <string>

#include "core/json.h"

namespace zanto {

// The server origin and the device identity in use ("server.json").
struct remoteConfig {
  std::string ServerURL;
  std::string DeviceUID;

  bool operator==(const remoteConfig&) const = default;
};

struct bridgeState {
  remoteConfig config;  // empty until pairing has resolved it
  std::string token;    // device token; empty when not paired
  bool connected = false;
  bool paired = false;
  std::string lastError;
  std::chrono::system_clock::time_point lastSuccessAt{};  // epoch: never
  int failures = 0;
  OJson keyMetadata = OJson::object();  // per key uid, the server's data
  std::string publicIP;
  std::string canonicalServerURL;
  bool serverReachable = false;
};

// A copy of the whole record, taken under the read lock.
bridgeState bridgeSnapshot();

// Runs f under the read lock; f must only copy what it needs.
void readBridge(const std::function<void(const bridgeState&)>& f);

// Runs f under the write lock; f must only assign.
void updateBridge(const std::function<void(bridgeState&)>& f);

// The configured server origin (config.ServerURL), empty until configured.
std::string bridgeOrigin();

// For tests: back to the record as at start.
void resetBridgeStateForTest();

}  // namespace zanto
