#include "bridge/state_payload.h"

#include "bridge/pairing_requests.h"
#include "core/constants.h"
#include "inventory/scan.h"
#include "platform/ports.h"
#include "settings/network_mode.h"

namespace zanto {

OJson statePayloadObject(const StateSources& s) {
  OJson keys = OJson::array();
  for (const foundKey& k : s.keys) keys.push_back(toJson(k));
  // Null tells the server that the listing failed; an empty array says it worked and found no
  // drive.
  OJson drives = nullptr;
  if (s.drives) {
    drives = OJson::array();
    for (const drive& d : *s.drives) drives.push_back(toJson(d));
  }
  OJson autostart = OJson::object();
  autostart["enabled"] = s.autostart.enabled;
  autostart["method"] = s.autostart.method;
  // These are fixed statements about the agent, whatever the keys, drives or network mode.
  OJson capabilities = OJson::object();
  capabilities["hardware_binding"] = true;
  capabilities["mobile_code_entry"] = true;
  capabilities["mobile_sign"] = true;
  capabilities["portable_sign"] = true;

  OJson out = OJson::object();
  out["arch"] = std::string(kArchWord);
  out["autostart"] = std::move(autostart);
  out["capabilities"] = std::move(capabilities);
  out["drives"] = std::move(drives);
  out["hardware"] = toJson(s.hardware);
  out["hostname"] = s.hostname;
  out["keys"] = std::move(keys);
  out["os"] = std::string(platform::osName());
  // The network mode changes only this word; the rest of the report is filled in just the same.
  out["status"] = std::string(s.networkEnabled ? kStatusOnline : kStatusOfflineManual);
  out["version"] = std::string(kAgentVersion);
  return out;
}

OJson remoteStatePayload() {
  StateSources s;
  // One listing serves both the drives and the key scan's mounts.
  if (auto listed = platform::drives().list()) s.drives = std::move(*listed);
  s.keys = scanPortableKeys(platform::drives().scanMounts(&s.drives));
  s.autostart = platform::autostart().status();
  s.hostname = deviceHostName();
  s.hardware = hardwareInfo();
  s.networkEnabled = userNetworkSettings().NetworkEnabled;
  return statePayloadObject(s);
}

}  // namespace zanto
