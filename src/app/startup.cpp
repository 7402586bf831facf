#include "app/startup.h"

#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/options.h"
#include "core/constants.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "http/http_conventions.h"
#include "platform/os.h"
#include "platform/ports.h"

namespace zanto {
namespace {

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
  return (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && status == 200;
}

std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* into) {
  auto* body = static_cast<std::string*>(into);
  if (body->size() + size * n > 4096) return 0;  // a ticket reply is small
  body->append(data, size * n);
  return size * n;
}

// A one-time dashboard ticket from the agent already serving on this Mac,
// asked with the token in a header: the token itself never goes into the
// address that the opener receives.
Result<std::string> ticketFromRunningAgent(const std::string& token) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl unavailable");
  std::string body;
  const std::string url(kDashboardTicketAddress);
  const std::string header = std::string(kGUITokenHeader) + ": " + token;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  if (status != 200) return fail(sprintf("HTTP %d", status));
  auto reply = decodeFirstJSONValue(body);
  if (!reply || !reply->is_object()) return fail("invalid ticket reply");
  auto it = reply->find("ticket");
  if (it == reply->end() || !it->is_string() || it->get<std::string>().empty())
    return fail("invalid ticket reply");
  return it->get<std::string>();
}

std::string dashboardAddress(const std::string& ticket) {
  return std::string(kDashboardAddressPrefix) + ticket;
}

void prepareSingleInstance(const StartupHooks& hooks, const std::string& token) {
  const std::string exe = runningExecutablePath();
  if (!exe.empty() && containsText(exe, "/AppTranslocation/")) {
    logf(
        "MACOS APP TRANSLOCATION DETECTED executable=%q; install with "
        "INSTALL-ZANTO-SORVANE.command",
        exe);
  }
  if (options().background || options().autostart) return;
  if (!waitForLocalServerReady(std::chrono::milliseconds(450))) return;
  if (!hooks.openGUIApplication) return;
  auto ticket = ticketFromRunningAgent(token);
  if (!ticket) {
    logf("DASHBOARD TICKET UNAVAILABLE error=%q", ticket.error().message);
    return;
  }
  hooks.openGUIApplication(dashboardAddress(*ticket));
}

}  // namespace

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
  rememberStartDirectory();
  const std::string program = args.empty() ? "zanto_sorvane" : args[0];
  auto parsed =
      parseOptions(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.outcome != ParseOutcome::Run) {
    std::string text;
    if (parsed.outcome == ParseOutcome::Error) text = parsed.message + "\n";
    text += usageText(program);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return parsed.outcome == ParseOutcome::Help ? 0 : 2;
  }
  setOptions(parsed.options);
  if (options().version) {
    std::printf("%s %s %s\n", std::string(kAgentVersion).c_str(),
                std::string(platform::osName()).c_str(), std::string(kArchWord).c_str());
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string token = hooks.ensureDashboardToken ? hooks.ensureDashboardToken() : std::string();
  prepareSingleInstance(hooks, token);

  auto listener = http::Listener::open(kLocalAPIHost, kLocalAPIPort);
  if (!listener) return 0;  // another agent owns the port: this launch ends silently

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
    auto served = server.serve(**listener);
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
    if (visible && hooks.openGUIApplication && hooks.dashboardTicket) {
      std::thread([open = hooks.openGUIApplication,
                   address = dashboardAddress(hooks.dashboardTicket())] {
        open(address);
      }).detach();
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
  (*listener)->close();
  return 0;
}

}  // namespace zanto
