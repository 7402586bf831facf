#include "app/wiring.h"

#include "bridge/bridge_task.h"
#include "bridge/remote_command.h"
#include "bridge/remote_config.h"
#include "bridge/remote_workflow_rows.h"
#include "bridge/workflow_link.h"
#include "browser_api/browser_guard.h"
#include "browser_api/key_routes.h"
#include "browser_api/pairing.h"
#include "browser_api/trust_routes.h"
#include "core/state_dir.h"
#include "dashboard/gui_events.h"
#include "dashboard/gui_state.h"
#include "dashboard/gui_token.h"
#include "dashboard/launch_handover.h"
#include "dashboard/local_actions.h"
#include "dashboard/page.h"
#include "dashboard/server_actions.h"
#include "dashboard/tray_feed.h"
#include "http/http_conventions.h"
#include "inventory/media_watch.h"
#include "inventory/scan.h"
#include "platform/ports.h"
#include "settings/user_settings.h"
#include "workflows/mobile_sign.h"
#include "workflows/portable_create.h"
#include "workflows/remote_sign.h"

namespace zanto {
namespace {

// The server commands of the key workflows, beside the built-in rows.
void installWorkflowCommands(RemoteCommandTable& table) {
  // One link is obtained here and copied into the two rows that need it, portable finalize and
  // mobile sign. The sign and prepare rows work without it.
  const BridgeLink link = serverBridgeLink();
  addSignRow(table, [](const std::vector<std::string>& keys, const std::string& message,
                       bool allowPrompt) {
    // Each row has the same shape: call the workflow, then let commandAnswer turn its result into
    // the form that the table expects.
    return commandAnswer(signPortableRemote(keys, message, allowPrompt));
  });
  addPortablePrepareRow(
      table, [](const std::string& diskID, const std::string& mountHint, const std::string& owner) {
        return commandAnswer(remotePortablePrepare(diskID, mountHint, owner));
      });
  addPortableFinalizeRow(table, [link](const std::string& generationID, const std::string& keyUID,
                                       const std::string& filename) {
    return commandAnswer(remotePortableFinalize(generationID, keyUID, filename, link));
  });
  addMobileSignRow(table, [link](std::int64_t commandID, const OJson& payload) {
    return commandAnswer(remoteMobileSign(commandID, payload, link));
  });
}

// What the start hooks started, stopped by the program's end.
struct StartedTasks {
  std::unique_ptr<RemoteBridge> bridge;
  std::unique_ptr<MediaWatch> media;
};

}  // namespace

StartupHooks builtSubsystems() {
  installWorkflowCommands(remoteCommands());
  StartupHooks hooks;
  hooks.ensureDashboardToken = [] { return initializeGUIToken(); };
  hooks.dashboardLauncher = dashboardLauncherAddress;
  // Each record with its owner's reading of it (the dashboard token is
  // checked as it is read, before the single-instance test).
  hooks.recoverState = [] {
    removeLeftoverLaunchers(stateRootDir());
    recoverStateRecords({
        {userSettingsPath(), userSettingsTextReadable},
        {remoteConfigPath(), remoteConfigReadable},
        {pairingPath(), pairingRecordReadable},
        {manualKeysFile(), manualKeyListReadable},
    });
  };
  hooks.preparePairing = [] {
    drawPairingCode();
    loadPersistentPairing();
  };
  hooks.dashboardOnStartup = [] { return loadUserServerSettings().DashboardOnStartup; };
  // One wake for the bridge and the dashboard's retry.
  auto wake = std::make_shared<ChannelWake>();
  auto started = std::make_shared<StartedTasks>();
  hooks.startRemoteBridge = [wake, started] { started->bridge = startRemoteBridge(wake); };
  hooks.startMediaWatch = [started] {
    started->media = std::make_unique<MediaWatch>(MediaWatchDeps{
        .events = platform::volumeEvents(),
        .mounts = [] { return platform::drives().scanMounts(nullptr); },
        .scan = [](const std::vector<scanMount>& mounts) { (void)scanPortableKeys(mounts); }});
    (void)started->media->start();
  };
  hooks.stopStarted = [started] {
    bool joined = true;
    if (started->bridge)
      joined = started->bridge->stop(std::chrono::steady_clock::now() + kBridgeStopBound);
    started->media.reset();
    return joined;
  };
  hooks.registerRoutes = [wake](http::Router& router) {
    // Cheap routes are answered on the I/O threads; every other route runs on
    // a lane of its own, so no slow kind of request holds up another.
    router.handle("/v1/status", handleStatus, {.inlineHandler = true});
    router.handle("/v1/pair", handlePair, {.bodyLimit = 4096, .inlineHandler = true});
    router.handle("/v1/restore", handleRestore, {.bodyLimit = 4096, .inlineHandler = true});
    router.handle("/v1/drives", secured(handleDrives));
    router.handle("/v1/scan", secured(handleScan));
    router.handle("/v1/format", secured(handleFormat), {.bodyLimit = kFormatBodyLimit});
    router.handle("/v1/write", secured(handleWrite), {.bodyLimit = kWriteBodyLimit});
    router.handle("/v1/read", secured(handleRead), {.bodyLimit = kReadBodyLimit});
    router.handle("/v1/trust", secured(handleTrust), {.bodyLimit = kTrustBodyLimit});
    router.handle("/v1/untrust", secured(handleUntrust), {.bodyLimit = kUntrustBodyLimit});
    router.handle("/v1/sign", secured(handleSign), {.bodyLimit = kSignBodyLimit});
    registerDashboardPageRoutes(router);
    registerLaunchRoutes(router);
    router.handle("/v1/gui-state", handleGUIState);
    router.handle("/v1/gui-logs", handleGUILogs, {.inlineHandler = true});
    router.handle("/v1/gui-scan", handleGUIScan);
    router.handle("/v1/gui-trust-key", handleGUITrustKey, {.bodyLimit = kGUIActionBodyLimit});
    router.handle("/v1/gui-preferred-key", handleGUIPreferredKey,
                  {.bodyLimit = kGUIActionBodyLimit});
    router.handle("/v1/gui-binding", handleGUIBinding, {.bodyLimit = kGUIActionBodyLimit});
    router.handle("/v1/gui-ticket-request", handleGUITicketRequest,
                  {.bodyLimit = kGUIActionBodyLimit});
    router.handle("/v1/gui-approval-history", handleGUIApprovalHistory);
    router.handle("/v1/gui-approval-purge", handleGUIApprovalPurge,
                  {.bodyLimit = kGUIActionBodyLimit});
    router.handle("/v1/gui-server-retry", guiServerRetryHandler([wake] { wake->retryNow(); }),
                  {.bodyLimit = kGUIActionBodyLimit, .inlineHandler = true});
    // The long poll parks its request on the I/O thread: a waiting page holds
    // no thread. The file chooser, launchctl and the file writes each run on
    // a lane of their own.
    router.handle("/v1/gui-events",
                  [](http::ResponseWriter& w, const http::Request& r) { handleGUIEvents(w, r); },
                  {.inlineHandler = true});
    router.handle("/v1/gui-manual-add", handleGUIManualAdd);
    router.handle("/v1/gui-network-mode", handleGUINetworkMode, {.bodyLimit = kGUILocalBodyLimit});
    router.handle("/v1/gui-autostart", handleGUIAutostart, {.bodyLimit = kGUILocalBodyLimit});
    router.handle("/v1/gui-dashboard-startup", handleGUIDashboardStartup,
                  {.bodyLimit = kGUILocalBodyLimit});
    router.handle("/v1/gui-open-log", handleGUIOpenLog);
    router.handle("/v1/gui-config", handleGUIConfig, {.bodyLimit = kGUILocalBodyLimit});
    router.handle("/v1/gui-adopt-canonical", handleGUIAdoptCanonical,
                  {.bodyLimit = kGUILocalBodyLimit});
    router.handle("/v1/gui-quit", handleGUIQuit, {.inlineHandler = true});
  };
  // A host of the agent's own (a Linux tray icon) is fed the dashboard's state.
  hooks.startTrayUI = [] {
    if (platform::desktop().startHosts(hostActions())) startHostFeed();
  };
  // Start-up goes on whether or not the window could be opened.
  hooks.openGUIApplication = [](const std::string& address) {
    (void)platform::desktop().openDashboard(address);
  };
  return hooks;
}

}  // namespace zanto
