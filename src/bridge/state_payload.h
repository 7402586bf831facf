#pragma once
// The state report the server receives with polls and with the presence
// message: keys, drives, this Mac, autostart and what the agent can do.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "desktop/hardware.h"
#include "inventory/found_key.h"
#include "media/drives.h"
#include "platform/login_autostart.h"

namespace zanto {

inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOfflineManual = "offline_manual";

// What one report is made of, each part looked up afresh.
struct StateSources {
  std::vector<foundKey> keys;
  std::optional<std::vector<drive>> drives;  // none when the listing failed
  bool networkEnabled = true;
  std::string hostname;
  hardwareSnapshot hardware;
  AutoStartResult autostart;  // its error is not reported
};

// The report: its members, and those of autostart and capabilities, in
// sorted order; keys, drives and hardware as records in field order.
OJson statePayloadObject(const StateSources& sources);

// A fresh key scan, drive listing, autostart status, host name, hardware
// record and network mode, as one report.
OJson remoteStatePayload();

}  // namespace zanto
