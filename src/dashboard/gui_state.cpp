#include "dashboard/gui_state.h"

#include <algorithm>
#include <chrono>

#include "bridge/pairing_requests.h"
#include "core/change_signal.h"
#include "core/constants.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "dashboard/gui_token.h"
#include "http/http_conventions.h"
#include "inventory/scan.h"
#include "platform/ports.h"
#include "settings/network_mode.h"
#include "settings/user_settings.h"
#include "workflows/pending_approval.h"

namespace zanto {

OJson guiKeyObject(const foundKey& key, const OJson* zanto) {
  OJson out = OJson::object();
  out["drive_id"] = key.DriveID;
  out["filename"] = key.Filename;
  out["fingerprint"] = key.PublicHash;
  out["key_uid"] = key.KeyUID;
  out["manual"] = key.Manual;
  out["mount"] = key.Mount;
  out["owner_hint"] = key.OwnerHint;
  out["path"] = key.Path;
  out["trusted"] = key.Trusted;
  // Without metadata the member is left out rather than set to null. With it the value is copied,
  // so the pointer need only last for this call.
  if (zanto) out["zanto"] = *zanto;
  return out;
}

OJson guiTaskObject(const deskTask& t) {
  OJson out = OJson::object();
  out["id"] = t.ID;
  out["kind"] = t.Kind;
  out["title"] = t.Title;
  out["step"] = t.Step;
  out["state"] = t.State;
  out["message"] = t.Message;
  out["started_at"] = formatRFC3339UTC(t.StartedAt);
  out["ended_at"] = t.State == kTaskRunning ? std::string() : formatRFC3339UTC(t.EndedAt);
  return out;
}

OJson guiStateObject(const GUIStateSources& s) {
  const bridgeState& b = s.bridge;
  const bool network = s.settings.NetworkEnabled;
  const std::int64_t offlineUntil = s.settings.NetworkOfflineUntilUnix;

  std::int64_t remaining = 0;
  if (!network && offlineUntil >= 1)
    remaining = std::max<std::int64_t>(0, offlineUntil - s.nowUnix);

  std::string_view connection = kConnectionOffline;
  if (!network)
    connection = kConnectionManualOffline;
  else if (b.connected)
    connection = kConnectionOnline;
  else if (!b.paired && b.serverReachable)
    connection = kConnectionUnpaired;

  // A command waiting at the desk holds the polls: the channel is neither
  // failing nor fine, and its last success grows old.
  std::string_view command = kCommandOK;
  if (!network)
    command = kConnectionManualOffline;
  else if (b.commandAtDesk)
    command = kCommandDeskWait;
  else if (b.failures > 0 || !b.lastError.empty())
    command = kCommandDegraded;

  OJson deskWait = OJson::object();
  deskWait["active"] = b.commandAtDesk.has_value();
  if (const auto& c = b.commandAtDesk) {
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(c->since.time_since_epoch()).count();
    deskWait["command_id"] = c->id;
    deskWait["command_type"] = c->type;
    deskWait["since"] = formatRFC3339UTC(c->since);
    deskWait["waiting_seconds"] = std::max<std::int64_t>(0, s.nowUnix - since);
  }

  std::string lastSuccess;
  if (b.lastSuccessAt != std::chrono::system_clock::time_point{})
    lastSuccess = formatRFC3339UTC(b.lastSuccessAt);

  OJson keys = OJson::array();
  for (const foundKey& key : s.keys) {
    const OJson* zanto = nullptr;
    if (b.keyMetadata.is_object())
      if (auto it = b.keyMetadata.find(key.KeyUID); it != b.keyMetadata.end()) zanto = &*it;
    keys.push_back(guiKeyObject(key, zanto));
  }

  OJson media = OJson::array();
  for (const mediumWithoutKey& m : s.mediaWithoutKeys) {
    OJson entry = OJson::object();
    entry["drive"] = m.DriveID;
    entry["files"] = m.Files;
    entry["mount"] = m.Mount;
    entry["reason"] = std::string(noKeyReasonName(m.Reason));
    media.push_back(std::move(entry));
  }

  OJson manual = nullptr;
  if (s.manualPaths) manual = *s.manualPaths;

  OJson tasks = OJson::array();
  for (const deskTask& t : s.tasks) tasks.push_back(guiTaskObject(t));

  OJson out = OJson::object();
  out["app_root"] = s.appRoot;
  out["arch"] = std::string(kArchWord);
  out["autostart"] = toJson(s.autostart);
  out["canonical_server_url"] = b.canonicalServerURL;
  out["command_failures"] = b.failures;
  out["command_state"] = std::string(command);
  out["connected"] = b.connected && network;
  out["connection_state"] = std::string(connection);
  out["dashboard_on_startup"] = s.settings.DashboardOnStartup;
  out["degraded_retry_seconds"] = s.settings.DegradedRetrySeconds;
  out["desk_wait"] = std::move(deskWait);
  out["hardware"] = toJson(s.hardware);
  out["hostname"] = s.hostname;
  out["inventory_seq"] = s.inventorySeq;
  out["keys"] = std::move(keys);
  out["last_error"] = b.lastError;
  out["last_error_kind"] = std::string(channelFaultName(b.lastErrorKind));
  out["last_success_at"] = lastSuccess;
  out["manual_paths"] = std::move(manual);
  out["media_without_keys"] = std::move(media);
  out["network_enabled"] = network;
  out["network_offline_until"] = offlineUntil;
  out["network_remaining_seconds"] = remaining;
  out["ok"] = true;
  out["os"] = std::string(platform::osName());
  out["paired"] = b.paired;
  out["pairing_required"] = network && !b.paired;
  out["pairing_step"] = std::string(pairingStepName(b.pairingStep));
  out["pending_approval"] = s.pendingApproval;
  out["public_ip"] = b.publicIP;
  out["server"] = b.config.ServerURL;
  out["server_config_path"] = s.settingsPath;
  out["server_reachable"] = b.serverReachable;
  out["startup_refresh_seconds"] = s.settings.StartupRefreshSeconds;
  out["tasks"] = std::move(tasks);
  out["version"] = std::string(kAgentVersion);
  return out;
}

OJson guiStatePayload() {
  GUIStateSources s;
  PortableInventory inventory = scanPortableInventory();
  s.keys = std::move(inventory.keys);
  s.mediaWithoutKeys = std::move(inventory.mediaWithoutKeys);
  s.hostname = deviceHostName();
  s.autostart = platform::autostart().status();
  // Copies only: the metadata objects may be updated in place afterwards.
  readBridge([&](const bridgeState& b) {
    s.bridge.connected = b.connected;
    s.bridge.paired = b.paired;
    s.bridge.config = b.config;
    s.bridge.lastError = b.lastError;
    s.bridge.lastErrorKind = b.lastErrorKind;
    s.bridge.pairingStep = b.pairingStep;
    s.bridge.failures = b.failures;
    s.bridge.lastSuccessAt = b.lastSuccessAt;
    s.bridge.publicIP = b.publicIP;
    s.bridge.canonicalServerURL = b.canonicalServerURL;
    s.bridge.serverReachable = b.serverReachable;
    s.bridge.keyMetadata = b.keyMetadata;
    s.bridge.commandAtDesk = b.commandAtDesk;
  });
  s.settings = userNetworkSettings();
  s.nowUnix = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  s.hardware = hardwareInfo();
  s.appRoot = applicationRootPath();
  s.settingsPath = userSettingsPath();
  s.manualPaths = readManualKeyPaths();
  s.pendingApproval = localPendingApprovalPayload();
  s.tasks = deskTasks().current();
  s.inventorySeq = guiInventorySeq();
  return guiStateObject(s);
}

void handleGUIState(http::ResponseWriter& w, const http::Request& r) {
  if (!guiRequire(w, r)) return;
  http::writeJSON(w, 200, guiStatePayload());
}

void handleGUILogs(http::ResponseWriter& w, const http::Request& r) {
  if (!guiRequire(w, r)) return;
  // Stays null when guiLogs has nothing to give, so the page can tell that from a log without
  // lines.
  OJson lines = nullptr;
  if (auto ring = guiLogs()) lines = *ring;
  OJson out = OJson::object();
  out["lines"] = std::move(lines);
  out["ok"] = true;
  http::writeJSON(w, 200, out);
}

void handleGUIScan(http::ResponseWriter& w, const http::Request& r) {
  if (!guiRequire(w, r)) return;
  OJson state = guiStatePayload();
  // Taken before the state is moved into the reply. The count comes from the scan that filled the
  // state, so it matches the listed keys.
  const std::size_t count = state["keys"].size();
  OJson out = OJson::object();
  out["count"] = count;
  out["ok"] = true;
  out["state"] = std::move(state);
  http::writeJSON(w, 200, out);
}

}  // namespace zanto
