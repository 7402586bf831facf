#include "app/startup.h"

#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/handover.h"
#include "app/options.h"
#include "core/constants.h"
#include "core/json.h"
#include "core/log.h"
#include "core/short_tasks.h"
#include "core/shutdown.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/text_format.h"
#include "http/http_conventions.h"
#include "os/os.h"
#include "platform/ports.h"

namespace zanto {
namespace {

// Returning less than it was given makes libcurl stop with CURLE_WRITE_ERROR. Chunks of 3000 and
// 2000 bytes bring the total to 5000, so the second call returns 0.
std::size_t discardBody(char*, std::size_t size, std::size_t n, void* seen) {
  auto* total = static_cast<std::size_t*>(seen);
  *total += size * n;
  return *total > 4096 ? 0 : size * n;  // at most 4096 bytes are read
}

bool probeHealthOnce() {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  std::size_t seen = 0;
  const std::string url(kHealthAddress);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 350L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // loopback never goes through a proxy
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // A write error still counts as healthy, since discardBody causes it on a long body and the
  // status has arrived by then.
  return (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && status == 200;
}

// Status of a launch that could not run because a program that is not this
// user's agent holds the port (or ours would not give it up).
constexpr int kPortHeldStatus = 1;
// An older agent asked to quit ends within a few seconds: its hosts, then
// its server's graceful shutdown.
constexpr auto kTakeoverWait = std::chrono::seconds(10);
constexpr auto kTakeoverRetry = std::chrono::milliseconds(100);

// The listener when this launch is to be the agent; otherwise the status
// the launch ends with.
struct PortClaim {
  std::unique_ptr<http::Listener> listener;
  int exitStatus = 0;
};

void openRunningDashboard(const StartupHooks& hooks, ProvenAgent& agent, const std::string& token) {
  if (!hooks.openGUIApplication) return;
  auto launcher = requestDashboardLauncher(agent, token);
  if (!launcher) {
    logf("DASHBOARD TICKET UNAVAILABLE error=%q", launcher.error().message);
    return;
  }
  hooks.openGUIApplication(*launcher);
}

// Asks an older agent to quit, then waits for the port it frees.
PortClaim takeOver(ProvenAgent& agent, const std::string& token) {
  logf("TAKEOVER running_version=%s version=%s", agent.version, kAgentVersion);
  Status asked = requestAgentQuit(agent, token);
  const auto deadline = std::chrono::steady_clock::now() + kTakeoverWait;
  while (asked && std::chrono::steady_clock::now() < deadline) {
    if (auto listener = http::Listener::open(kLocalAPIHost, kLocalAPIPort))
      return {std::move(*listener), 0};
    std::this_thread::sleep_for(kTakeoverRetry);
  }
  const std::string why = asked ? std::string("it still holds the port") : asked.error().message;
  logf("TAKEOVER FAILED running_version=%s error=%q", agent.version, why);
  const std::string line = sprintf(
      "%s : la version %s en cours ne s'est pas arrêtée ; quittez-la depuis son tableau de "
      "bord puis relancez %s\n",
      kProductName, agent.version, kProductName);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {nullptr, kPortHeldStatus};
}

// The single-instance step and the bind: this launch becomes the agent, hands
// over to this user's agent (opening its dashboard unless told to stay in the
// background), takes over from an older one, or says that a stranger holds
// the port. Nothing secret goes to the holder before it has proven itself.
PortClaim claimLocalPort(const StartupHooks& hooks, const std::string& token) {
  const std::string exe = runningExecutablePath();
  if (!exe.empty() && containsText(exe, "/AppTranslocation/")) {
    logf(
        "MACOS APP TRANSLOCATION DETECTED executable=%q; install with "
        "INSTALL-ZANTO-SORVANE.command",
        exe);
  }
  const bool handOver = !options().background && !options().autostart;
  if (handOver && waitForLocalServerReady(std::chrono::milliseconds(450))) {
    auto agent = greetRunningAgent(token);
    if (!agent) {
      reportPortHeld(agent.error());
      return {nullptr, kPortHeldStatus};
    }
    if (versionBefore(agent->version, kAgentVersion)) return takeOver(*agent, token);
    openRunningDashboard(hooks, *agent, token);
    return {nullptr, 0};
  }
  auto listener = http::Listener::open(kLocalAPIHost, kLocalAPIPort);
  if (listener) return {std::move(*listener), 0};
  auto agent = greetRunningAgent(token);
  if (!agent) {
    reportPortHeld(Error(listener.error().message + "; " + agent.error().message));
    return {nullptr, kPortHeldStatus};
  }
  if (versionBefore(agent->version, kAgentVersion)) return takeOver(*agent, token);
  return {nullptr, 0};  // this user's agent runs: the launch ends silently
}

}  // namespace

// The limit is checked only before each probe, so the call can overrun it. With 450 ms, a probe
// begun at 449 ms may take 350 ms more and be followed by a 75 ms sleep, about 874 ms in all. A
// zero limit returns false without probing.
bool waitForLocalServerReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probeHealthOnce()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(75));
  }
  return false;
}

void handleGUIHealth(http::ResponseWriter& w, const http::Request&) {
  // The reply never changes: it is made once.
  static const std::string body = [] {
    OJson reply = OJson::object();
    reply["ok"] = true;
    reply["version"] = std::string(kAgentVersion);
    return http::jsonBody(reply);
  }();
  http::writeJSONBody(w, 200, body);
}

void registerCoreRoutes(http::Router& router) {
  router.handle("/v1/gui-health", handleGUIHealth, {.bodyLimit = 0, .inlineHandler = true});
}

int runAgent(const std::vector<std::string>& args, const StartupHooks& hooks) {
  return runAgentToEnd(args, hooks).status;
}

AgentEnd runAgentToEnd(const std::vector<std::string>& args, const StartupHooks& hooks) {
  rememberStartDirectory();
  const std::string program = args.empty() ? "zanto_sorvane" : args[0];
  auto parsed =
      parseOptions(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.outcome != ParseOutcome::Run) {
    std::string text;
    if (parsed.outcome == ParseOutcome::Error) text = parsed.message + "\n";
    text += usageText(program);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return {parsed.outcome == ParseOutcome::Help ? 0 : 2};
  }
  setOptions(parsed.options);
  if (options().version) {
    std::printf("%s %s %s\n", std::string(kAgentVersion).c_str(),
                std::string(platform::osName()).c_str(), std::string(kArchWord).c_str());
    return {};
  }
  // Before anything reads or writes there: a state folder of another user
  // is not used at all, so the refusal goes to standard error alone.
  if (auto owned = secureStateRoot(); !owned) {
    const std::string text = "STATE DIRECTORY REFUSED " + owned.error().message + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return {1};
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string token = hooks.ensureDashboardToken ? hooks.ensureDashboardToken() : std::string();
  PortClaim claim = claimLocalPort(hooks, token);
  if (!claim.listener) return {claim.exitStatus};
  auto listener = std::move(claim.listener);

  if (hooks.recoverState) hooks.recoverState();
  if (hooks.preparePairing) hooks.preparePairing();
  logf("START version=%s os=%s arch=%s secure_store=%q local_api=%s", kAgentVersion,
       platform::osName(), kArchWord, platform::secureStoreLabel(), kLocalAPIAddress);
  logf(
      "KEY MONITOR adaptive=true; scans occur only during useful state refreshes or explicit "
      "actions");
  if (hooks.startRemoteBridge) hooks.startRemoteBridge();
  if (hooks.startMediaWatch) hooks.startMediaWatch();

  auto router = std::make_shared<http::Router>();
  registerCoreRoutes(*router);
  if (hooks.registerRoutes) hooks.registerRoutes(*router);
  http::Server server(http::requestLog([router](http::ResponseWriter& w, const http::Request& r) {
                        router->serve(w, r);
                      }),
                      [router](std::string_view path) { return router->policyFor(path); });

  std::thread serving([&server, &listener] {
    platform::nameThisThread("http-serve");
    auto served = server.serve(*listener);
    if (!served) {
      logf("LOCAL COMPATIBILITY API UNAVAILABLE error=%q; server bridge remains active",
           served.error().message);
    }
  });

  if (waitForLocalServerReady(std::chrono::milliseconds(3000))) {
    if (hooks.startTrayUI) hooks.startTrayUI();
    logf("GUI READY http://%s/gui", kLocalAPIAddress);
    bool visible =
        !options().background &&
        (!options().autostart || (hooks.dashboardOnStartup && hooks.dashboardOnStartup()));
    logf("DASHBOARD STARTUP visible=%t autostart=%t", visible, options().autostart);
    if (visible && hooks.openGUIApplication && hooks.dashboardLauncher) {
      if (auto address = hooks.dashboardLauncher()) {
        shortTasks().submit(
            [open = hooks.openGUIApplication, address = std::move(*address)] { open(address); });
      } else {
        logf("DASHBOARD TICKET UNAVAILABLE error=%q", address.error().message);
      }
    }
  } else {
    logf("LOCAL GUI START FAILED address=%s", kLocalAPIAddress);
    requestApplicationShutdown();
  }

  waitForApplicationShutdown();
  logf("SHUTDOWN REQUESTED");
  server.shutdown(std::chrono::milliseconds(1500));
  logf("SHUTDOWN COMPLETE");
  serving.join();
  listener->close();
  const bool lanesStopped = server.stopLanes(std::chrono::steady_clock::now() + kLaneStopBound);
  return {0, !lanesStopped};
}

}  // namespace zanto
