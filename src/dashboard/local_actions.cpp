#include "dashboard/local_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "bridge/poll_loop.h"
#include "bridge/server_address.h"
#include "bridge/state_payload.h"
#include "bridge/workflow_link.h"
#include "core/bridge_state.h"
#include "core/change_signal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/short_tasks.h"
#include "core/shutdown.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/text_format.h"
#include "dashboard/gui_state.h"
#include "dashboard/gui_token.h"
#include "desktop/hosts.h"
#include "http/http_conventions.h"
#include "inventory/observer.h"
#include "inventory/scan.h"
#include "os/unique_fd.h"
#include "platform/ports.h"
#include "settings/network_mode.h"
#include "settings/user_settings.h"

namespace zanto {
namespace {

constexpr std::string_view kAgentTitle = "ZANTO Sorvane";
constexpr std::string_view kLogFileName = "zanto_sorvane.log";

// The token check, then POST only; false when the refusal is written.
bool admitPost(http::ResponseWriter& w, const http::Request& r) {
  // The token comes first, so a request without it gets the 403 whatever its method and learns
  // nothing about which methods are accepted.
  if (!guiRequire(w, r)) return false;
  if (r.method == "POST") return true;
  http::fail(w, 405, "method refused");
  return false;
}

// The body's members, or nothing when it is not a JSON object (or null).
std::optional<OJson> decodeBody(const http::Request& r) {
  // An array, a number or a string is refused here, while null passes on to MemberReader like an
  // object.
  auto body = decodeFirstJSONValue(r.body);
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  return std::move(*body);
}

// A member that may be absent or null, which leaves its setting unchanged.
struct OptionalInteger {
  // Keeps an explicit 0 apart from an absent member: 0 is handed to the save function, which may
  // refuse it, while an absent member is not saved at all.
  bool present = false;
  std::int64_t value = 0;
};

OptionalInteger optionalInteger(MemberReader& in, std::string_view name) {
  // Must be tested before integer is called, since an absent value is allowed here. Reading errors
  // are left in the reader, and the caller tests ok() once after all its reads.
  if (in.value(name) == nullptr) return {};
  return {true, in.integer(name)};
}

// The state report goes out on a short task: the reply does not wait for
// the server, and its answer changes nothing.
void sendPresence(DeviceChannel channel, OJson state) {
  shortTasks().submit([channel = std::move(channel), state = std::move(state)]() mutable {
    OJson request = OJson::object();
    request["action"] = "presence";
    request["state"] = std::move(state);
    (void)serverBridgeLink().remoteJSON(channel, request, kPresenceTimeout);
  });
}

// A state folder that cannot be written (full, read-only) is the agent's
// failure, not the request's: 500 on every route, in one form.
constexpr std::string_view kStateFolderFailed =
    "impossible d'écrire dans le dossier de ZANTO Sorvane";

void failWith(http::ResponseWriter& w, int status, const Error& e) {
  if (e.kind == ErrorKind::Storage)
    return http::fail(w, 500, std::string(kStateFolderFailed) + " : " + e.message);
  http::fail(w, status, e.message);
}

void writeReply(http::ResponseWriter& w, OJson reply) {
  reply["ok"] = true;
  // Sorting here lets the handlers fill in their members in any order, and "ok" need not be set by
  // each of them.
  http::writeJSON(w, 200, sortedMembers(std::move(reply)));
}

}  // namespace

void handleGUIManualAdd(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  // Waits for the user's choice in the file chooser.
  auto path = manualPickKey();
  if (!path) return http::fail(w, 400, path.error());
  if (auto added = addManualKeyPath(*path); !added) return failWith(w, 400, added.error());
  logf("MANUAL ZANTO KEY ADDED path=%q", *path);
  OJson reply = OJson::object();
  reply["path"] = *path;
  reply["state"] = guiStatePayload();
  writeReply(w, std::move(reply));
}

NetworkModeSaved setNetworkMode(bool enabled, std::int64_t minutes) {
  NetworkModeSaved saved = saveUserNetworkEnabled(enabled, minutes);
  if (!saved.status) return saved;
  DeviceChannel channel = serverBridgeLink().channel();

  // The change signal is raised once, below, for the whole change.
  if (saved.enabled) {
    // The poll loop reconnects; only the offline marker goes.
    updateBridgeSilently([](bridgeState& s) {
      if (s.lastErrorKind != ChannelFault::ManualOffline) return;
      s.lastError.clear();
      s.lastErrorKind = ChannelFault::None;
    });
    logf("NETWORK MODE ONLINE ENABLED");
    notifyKeyEvent(std::string(kAgentTitle),
                   "Mode En ligne active. Reconnexion au Centre ZANTO en cours.");
  } else {
    updateBridgeSilently([](bridgeState& s) {
      s.connected = false;
      s.lastError = std::string(kOfflineManualError);
      s.lastErrorKind = ChannelFault::ManualOffline;
      s.failures = 0;
    });
    if (!trimSpace(channel.origin).empty() && !trimSpace(channel.deviceToken.view()).empty())
      sendPresence(std::move(channel), remoteStatePayload());
    logf("NETWORK MODE MANUAL OFFLINE");
    notifyKeyEvent(std::string(kAgentTitle),
                   "Mode Hors ligne active manuellement. Les approbations distantes sont "
                   "suspendues.");
  }
  notifyGUIInventoryChange();
  return saved;
}

void handleGUINetworkMode(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  auto body = decodeBody(r);
  if (!body) return http::fail(w, 400, kNetworkModeInvalid);
  MemberReader in(*body);
  const bool enabled = in.boolean("enabled");
  const std::int64_t minutes = in.integer("duration_minutes");
  if (!in.ok()) return http::fail(w, 400, kNetworkModeInvalid);
  if (!enabled && (minutes < 1 || minutes > kOfflineMaxMinutes))
    return http::fail(w, 400, kOfflineDurationInvalid);

  const NetworkModeSaved saved = setNetworkMode(enabled, minutes);
  if (!saved.status) return failWith(w, 400, saved.status.error());

  OJson reply = OJson::object();
  reply["enabled"] = saved.enabled;
  reply["message"] = saved.enabled
                         ? std::string("ZANTO Sorvane repasse En ligne.")
                         : sprintf("ZANTO Sorvane est Hors ligne pour %d minute(s).", minutes);
  reply["offline_until"] = saved.offlineUntilUnix;
  writeReply(w, std::move(reply));
}

void handleGUIAutostart(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  // A body that cannot be read asks for autostart off.
  bool enabled = false;
  if (auto body = decodeBody(r)) {
    MemberReader in(*body);
    enabled = in.boolean("enabled");
    if (!in.ok()) enabled = false;
  }
  const AutoStartResult result = platform::autostart().set(enabled);
  if (!result.ok()) return http::fail(w, 500, result.outcome.error());
  writeReply(w, toJson(result));
}

void handleGUIDashboardStartup(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  auto body = decodeBody(r);
  if (!body) return http::fail(w, 400, kDashboardStartupInvalid);
  MemberReader in(*body);
  const bool wanted = in.boolean("enabled");
  if (!in.ok()) return http::fail(w, 400, kDashboardStartupInvalid);

  const SavedSetting<bool> saved = saveUserDashboardOnStartup(wanted);
  if (!saved.status) return failWith(w, 500, saved.status.error());
  // An enabled autostart is written again, so the login start carries the
  // current form of the launch.
  const AutoStartResult status = platform::autostart().status();
  if (status.ok() && status.enabled) {
    const AutoStartResult rewritten = platform::autostart().set(true);
    if (!rewritten.ok()) return http::fail(w, 500, rewritten.outcome.error());
  }
  logf("DASHBOARD STARTUP PREFERENCE enabled=%t", saved.value);
  OJson reply = OJson::object();
  reply["enabled"] = saved.value;
  reply["message"] = saved.value ? "Le Dashboard s'affichera au prochain démarrage automatique."
                                 : "Le Dashboard restera masqué au prochain démarrage automatique.";
  writeReply(w, std::move(reply));
}

void handleGUIOpenLog(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  if (auto ready = ensureStateRoot(); !ready) return failWith(w, 500, ready.error());
  const std::string path = statePath(kLogFileName);
  if (::access(path.c_str(), F_OK) != 0) {
    // Created empty when nothing was logged to it yet; a failure shows below.
    (void)platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  if (auto opened = platform::desktop().openFile(path); !opened)
    return http::fail(w, 500, opened.error());
  logf("LOG FILE OPENED path=%q", path);
  OJson reply = OJson::object();
  reply["path"] = path;
  writeReply(w, std::move(reply));
}

void handleGUIConfig(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  auto body = decodeBody(r);
  if (!body) return http::fail(w, 400, kConfigInvalid);
  MemberReader in(*body);
  const std::string address = in.text("server_url");
  const OptionalInteger retry = optionalInteger(in, "degraded_retry_seconds");
  const OptionalInteger refresh = optionalInteger(in, "startup_refresh_seconds");
  if (!in.ok()) return http::fail(w, 400, kConfigInvalid);

  auto origin = applyUserServerURL(address);
  if (!origin) return failWith(w, 400, origin.error());
  // From here the new address stays in force whatever follows.
  const userSettings current = loadUserServerSettings();
  int retrySeconds = current.DegradedRetrySeconds;
  if (retry.present) {
    const SavedSetting<int> saved = saveUserDegradedRetrySeconds(retry.value);
    if (!saved.status) return failWith(w, 400, saved.status.error());
    retrySeconds = saved.value;
  }
  int refreshSeconds = current.StartupRefreshSeconds;
  if (refresh.present) {
    const SavedSetting<int> saved = saveUserStartupRefreshSeconds(refresh.value);
    if (!saved.status) return failWith(w, 400, saved.status.error());
    refreshSeconds = saved.value;
  }
  OJson reply = OJson::object();
  reply["config_path"] = userSettingsPath();
  reply["degraded_retry_seconds"] = retrySeconds;
  reply["message"] = std::string(kConfigSaved);
  reply["server_url"] = *origin;
  reply["startup_refresh_seconds"] = refreshSeconds;
  writeReply(w, std::move(reply));
}

void handleGUIAdoptCanonical(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  auto body = decodeBody(r);
  if (!body) return http::fail(w, 400, kCanonicalInvalid);
  MemberReader in(*body);
  const std::string address = in.text("server_url");
  if (!in.ok()) return http::fail(w, 400, kCanonicalInvalid);
  auto origin = applyTrustedCanonicalServerURL(address);
  if (!origin) return failWith(w, 400, origin.error());
  OJson reply = OJson::object();
  reply["message"] = std::string(kCanonicalAdopted);
  reply["server_url"] = *origin;
  writeReply(w, std::move(reply));
}

void handleGUIQuit(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  OJson reply = OJson::object();
  reply["message"] = std::string(kQuitMessage);
  writeReply(w, std::move(reply));
  w.flush();
  // The reply leaves when this handler returns; the shutdown follows it.
  quitSoon();
}

void quitSoon() {
  shortTasks().submitAfter(kQuitDelay, [] {
    requestDesktopHostQuit();
    requestApplicationShutdown();
  });
}

}  // namespace zanto
