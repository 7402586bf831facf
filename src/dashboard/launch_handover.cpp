#include "dashboard/launch_handover.h"

#include <algorithm>

#include "core/constants.h"
#include "core/json.h"
#include "core/log.h"
#include "core/short_tasks.h"
#include "core/shutdown.h"
#include "core/text.h"
#include "core/util.h"
#include "dashboard/gui_token.h"
#include "dashboard/local_actions.h"
#include "http/http_conventions.h"
#include "platform/ports.h"

namespace zanto {
namespace {

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    out.append(part);
    out.push_back('\n');
  }
  return out;
}

void refuse(http::ResponseWriter& w, std::string_view why) {
  logf("DASHBOARD HANDOVER REFUSED error=%q", why);
  http::writePlainError(w, 403, kGUITokenRefusal);
}

}  // namespace

bool wellFormedNonce(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string helloProof(std::string_view token, std::string_view launchNonce,
                       std::string_view agentNonce, std::string_view version) {
  return hmacSha256Hex(token, joined({"ZANTO Sorvane hello", launchNonce, agentNonce, version}));
}

std::string launchRequestMac(std::string_view token, std::string_view action,
                             std::string_view agentNonce, std::string_view launchNonce) {
  return hmacSha256Hex(token, joined({"ZANTO Sorvane launch", action, agentNonce, launchNonce}));
}

std::string launcherProof(std::string_view token, std::string_view launchNonce,
                          std::string_view launcher) {
  return hmacSha256Hex(token, joined({"ZANTO Sorvane launcher", launchNonce, launcher}));
}

Secret LaunchChallenges::issue(std::string_view launchNonce) {
  Secret agentNonce(randomToken());
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  std::erase_if(pending_, [&](const Pending& p) { return p.expires <= now; });
  if (pending_.size() >= kLaunchChallengesKept) pending_.erase(pending_.begin());
  pending_.push_back({Secret::copyOf(agentNonce.view()), Secret::copyOf(launchNonce),
                      now + kLaunchChallengeLifetime});
  return agentNonce;
}

std::optional<Secret> LaunchChallenges::take(std::string_view agentNonce) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  auto match = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (constantTimeEqual(agentNonce, it->agentNonce.view()) && match == pending_.end()) match = it;
  if (match == pending_.end()) return std::nullopt;
  std::optional<Secret> launchNonce;
  if (now < match->expires) launchNonce = std::move(match->launchNonce);
  pending_.erase(match);
  return launchNonce;
}

LaunchChallenges& launchChallenges() {
  static LaunchChallenges challenges;
  return challenges;
}

void handleGUIHello(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "POST") return http::fail(w, 405, "method refused");
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc) return http::fail(w, 400, "invalid JSON");
  MemberReader reader(*doc);
  const std::string launchNonce = reader.text("nonce");
  if (!reader.ok() || !wellFormedNonce(launchNonce))
    return http::fail(w, 400, "invalid launch nonce");
  const std::string& token = guiToken();
  if (token.empty()) return http::writePlainError(w, 403, kGUITokenRefusal);

  Secret agentNonce = launchChallenges().issue(launchNonce);
  OJson reply = OJson::object();
  reply["nonce"] = std::string(agentNonce.view());
  reply["ok"] = true;
  reply["proof"] = helloProof(token, launchNonce, agentNonce.view(), kAgentVersion);
  reply["version"] = std::string(kAgentVersion);
  http::writeJSON(w, 200, reply);
}

void handleGUILaunch(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "POST") return http::fail(w, 405, "method refused");
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc) return http::fail(w, 400, "invalid JSON");
  MemberReader reader(*doc);
  const std::string action = reader.text("action");
  const std::string mac = reader.text("mac");
  const std::string agentNonce = reader.text("nonce");
  if (!reader.ok()) return http::fail(w, 400, "invalid JSON");
  const std::string& token = guiToken();
  if (token.empty()) return refuse(w, "no dashboard token");
  auto launchNonce = launchChallenges().take(agentNonce);
  if (!launchNonce) return refuse(w, "unknown or expired launch nonce");
  if (!constantTimeEqual(mac, launchRequestMac(token, action, agentNonce, launchNonce->view())))
    return refuse(w, "launch request not signed with the dashboard token");

  if (action == kLaunchOpen) {
    auto launcher = newDashboardLauncher();
    if (!launcher) return http::fail(w, 500, launcher.error());
    const std::string name = baseName(*launcher);
    logf("DASHBOARD HANDOVER action=open");
    OJson reply = OJson::object();
    reply["launcher"] = name;
    reply["ok"] = true;
    reply["proof"] = launcherProof(token, launchNonce->view(), name);
    return http::writeJSON(w, 200, reply);
  }
  if (action == kLaunchQuit) {
    logf("DASHBOARD HANDOVER action=quit; a newer version takes over");
    OJson reply = OJson::object();
    reply["ok"] = true;
    http::writeJSON(w, 200, reply);
    w.flush();
    // The hosts go before the agent, so that those the newcomer starts once
    // it holds the port are not asked to quit.
    shortTasks().submitAfter(kQuitDelay, [] {
      platform::desktop().quitHosts(kTakeoverHostQuitTimeout);
      requestApplicationShutdown();
    });
    return;
  }
  http::fail(w, 400, "unknown launch action");
}

void registerLaunchRoutes(http::Router& router) {
  router.handle(std::string(kLaunchHelloPath), handleGUIHello,
                {.bodyLimit = 512, .inlineHandler = true});
  router.handle(std::string(kLaunchRequestPath), handleGUILaunch, {.bodyLimit = 512});
}

}  // namespace zanto
