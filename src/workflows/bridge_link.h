#pragma once
// What the key workflows need of the server bridge, and no more: the
// server's origin, and one authenticated request to its agent API. The
// wiring fills these in from the bridge state and the transport; a link left
// empty reads as "no server configured".
#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/secret.h"

namespace zanto {

// The configured origin and the device token, copied together under the
// bridge lock.
struct DeviceChannel {
  std::string origin;
  Secret deviceToken;
};

struct BridgeLink {
  // The server origin of the bridge configuration, read under the bridge lock.
  std::function<std::string()> serverOrigin;
  // The origin and the device token for a request.
  std::function<DeviceChannel()> deviceChannel;
  // Posts the request object to the agent API with the channel's token and
  // the time-out; the reply tree, or the server's error text, "HTTP %d", or
  // the network error.
  std::function<Result<OJson>(const DeviceChannel&, const OJson& request,
                              std::chrono::milliseconds timeout)>
      remoteJSON;

  std::string origin() const { return serverOrigin ? serverOrigin() : std::string(); }
  DeviceChannel channel() const { return deviceChannel ? deviceChannel() : DeviceChannel{}; }
};

// Wall time, replaceable so that the rules on lifetimes and countdowns are
// tested exactly.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline std::chrono::system_clock::time_point systemNow() {
  return std::chrono::system_clock::now();
}

}  // namespace zanto
