#include "bridge/state_payload.h"

#include <unistd.h>

#include "agent/constants.h"
#include "inventory/scan.h"
#include "settings/network_mode.h"

namespace zanto {
namespace {

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

OJson statePayloadObject(const StateSources& s) {
  OJson keys = OJson::array();
  for (const foundKey& k : s.keys) keys.push_back(toJson(k));
  OJson drives = nullptr;
  if (s.drives) {
    drives = OJson::array();
    for (const drive& d : *s.drives) drives.push_back(toJson(d));
  }
  OJson autostart = OJson::object();
  autostart["enabled"] = s.autostart.enabled;
  autostart["method"] = s.autostart.method;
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
  out["os"] = std::string(kOSWord);
  out["status"] = std::string(s.networkEnabled ? kStatusOnline : kStatusOfflineManual);
  out["version"] = std::string(kAgentVersion);
  return out;
}

OJson remoteStatePayload() {
  StateSources s;
  s.keys = scanPortableKeys();
  if (auto listed = listMacDrives()) s.drives = std::move(*listed);
  s.autostart = autoStartStatus();
  s.hostname = hostName();
  s.hardware = hardwareInfo();
  s.networkEnabled = userNetworkSettings().NetworkEnabled;
  return statePayloadObject(s);
}

}  // namespace zanto
