#pragma once
// The dashboard state: everything the page shows, built afresh for every
// request (a key scan, the autostart status, the settings file, the bridge
// state), and the read-only dashboard routes built on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge_state.h"
#include "core/json.h"
#include "desktop/desk_tasks.h"
#include "desktop/hardware.h"
#include "http/http_server.h"
#include "inventory/found_key.h"
#include "inventory/scan.h"
#include "platform/login_autostart.h"
#include "settings/settings_file.h"

namespace zanto {

inline constexpr std::string_view kConnectionManualOffline = "manual_offline";
inline constexpr std::string_view kConnectionOnline = "online";
inline constexpr std::string_view kConnectionUnpaired = "unpaired";
inline constexpr std::string_view kConnectionOffline = "offline";
inline constexpr std::string_view kCommandDegraded = "degraded";
inline constexpr std::string_view kCommandDeskWait = "desk_wait";
inline constexpr std::string_view kCommandOK = "ok";

// What one state object is made of, each part read once.
struct GUIStateSources {
  std::vector<foundKey> keys;
  std::vector<mediumWithoutKey> mediaWithoutKeys;
  std::string hostname;
  AutoStartResult autostart;  // its error is not reported
  bridgeState bridge;         // token left empty; keyMetadata a copy of its own
  userSettings settings;      // after an expired offline period was ended
  hardwareSnapshot hardware;
  std::string appRoot;
  std::string settingsPath;
  std::optional<std::vector<std::string>> manualPaths;  // none: file missing or unreadable
  OJson pendingApproval = OJson::object();
  std::vector<deskTask> tasks;  // newest first
  std::uint64_t inventorySeq = 0;
  std::int64_t nowUnix = 0;
};

// One key as the page lists it: all nine members, and "zanto" when the
// server's metadata has an entry for the key (members sorted).
OJson guiKeyObject(const foundKey& key, const OJson* zanto);

// {"id", "kind", "title", "step", "state", "message", "started_at",
// "ended_at"}, in that order; "ended_at" is empty while the task runs.
OJson guiTaskObject(const deskTask& task);

// The members in sorted order, with every derived value.
OJson guiStateObject(const GUIStateSources& sources);

// A fresh state object: scan, host name, autostart, bridge state (read
// lock), network settings, hardware, manual list, pending approval and, read
// last, the inventory sequence number.
OJson guiStatePayload();

// /v1/gui-state, /v1/gui-logs and /v1/gui-scan; each checks the token first
// and answers whatever the method.
void handleGUIState(http::ResponseWriter& w, const http::Request& r);
void handleGUILogs(http::ResponseWriter& w, const http::Request& r);
void handleGUIScan(http::ResponseWriter& w, const http::Request& r);

}  // namespace zanto
