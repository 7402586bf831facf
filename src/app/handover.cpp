#include "app/handover.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/command.h"
#include "core/constants.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/text_format.h"
#include "core/util.h"
#include "dashboard/gui_token.h"
#include "dashboard/launch_handover.h"
#include "platform/ports.h"

namespace zanto {
namespace {

// Each exchange is one small request on the loopback: a holder that hangs
// must not keep a launch long.
constexpr long kExchangeTimeoutMs = 2000;
constexpr std::size_t kReplyLimit = 4096;

std::size_t collectReply(char* data, std::size_t size, std::size_t n, void* into) {
  auto* body = static_cast<std::string*>(into);
  if (body->size() + size * n > kReplyLimit) return 0;
  body->append(data, size * n);
  return size * n;
}

// POSTs a JSON body to a path of the local API; the reply's object, or why
// there is none.
Result<OJson> postLocal(std::string_view path, const OJson& request) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl unavailable");
  const std::string url = "http://" + std::string(kLocalAPIAddress) + std::string(path);
  std::string body = encodeJSON(request);
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // loopback never goes through a proxy
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  wipeAll(body);
  if (rc != CURLE_OK) return fail(sprintf("%s %s", path, curl_easy_strerror(rc)));
  if (status != 200) return fail(sprintf("%s answered HTTP %d", path, status));
  auto decoded = decodeFirstJSONValue(reply);
  if (!decoded || !decoded->is_object()) return fail(sprintf("%s answered no JSON object", path));
  return std::move(*decoded);
}

// A text member of a reply, empty when absent or of another type.
std::string member(const OJson& reply, const char* name) {
  auto it = reply.find(name);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<long> versionNumbers(std::string_view v) {
  std::vector<long> out;
  for (;;) {
    const std::size_t dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    long n = 0;
    bool digits = !part.empty() && part.size() < 10;
    for (char c : part) digits = digits && c >= '0' && c <= '9';
    if (digits)
      for (char c : part) n = n * 10 + (c - '0');
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<ProvenAgent> greetRunningAgent(std::string_view token) {
  ProvenAgent agent;
  agent.launchNonce = Secret(randomToken());
  OJson hello = OJson::object();
  hello["nonce"] = std::string(agent.launchNonce.view());
  auto reply = postLocal(kLaunchHelloPath, hello);
  if (!reply) return fail(reply.error());
  agent.agentNonce = Secret(member(*reply, "nonce"));
  agent.version = member(*reply, "version");
  const std::string proof = member(*reply, "proof");
  if (!wellFormedNonce(agent.agentNonce.view()) ||
      !constantTimeEqual(proof, helloProof(token, agent.launchNonce.view(), agent.agentNonce.view(),
                                           agent.version)))
    return fail("the holder of the port did not prove it holds this user's dashboard token");
  return agent;
}

Result<std::string> requestDashboardLauncher(ProvenAgent& agent, std::string_view token) {
  OJson request = OJson::object();
  request["action"] = std::string(kLaunchOpen);
  request["mac"] =
      launchRequestMac(token, kLaunchOpen, agent.agentNonce.view(), agent.launchNonce.view());
  request["nonce"] = std::string(agent.agentNonce.view());
  auto reply = postLocal(kLaunchRequestPath, request);
  if (!reply) return fail(reply.error());
  const std::string name = member(*reply, "launcher");
  // The name must be the agent's, and one of a launcher file: a stranger
  // that took the port since the greeting cannot send the window elsewhere.
  if (!isLauncherName(name) ||
      !constantTimeEqual(member(*reply, "proof"),
                         launcherProof(token, agent.launchNonce.view(), name)))
    return fail("the launcher named in the reply is not proven");
  return fileAddress(statePath(name));
}

Status requestAgentQuit(ProvenAgent& agent, std::string_view token) {
  OJson request = OJson::object();
  request["action"] = std::string(kLaunchQuit);
  request["mac"] =
      launchRequestMac(token, kLaunchQuit, agent.agentNonce.view(), agent.launchNonce.view());
  request["nonce"] = std::string(agent.agentNonce.view());
  auto reply = postLocal(kLaunchRequestPath, request);
  if (!reply) return fail(reply.error());
  return {};
}

bool versionBefore(std::string_view a, std::string_view b) {
  std::vector<long> x = versionNumbers(a);
  std::vector<long> y = versionNumbers(b);
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  return x < y;
}

std::string portHeldMessage() {
  return sprintf(
      "le port %s est occupé par un programme qui ne s'est pas identifié comme votre "
      "ZANTO Sorvane (par exemple celui d'un autre utilisateur de %s) ; fermez ce programme "
      "puis relancez ZANTO Sorvane",
      kLocalAPIAddress, platform::thisMachine());
}

void reportPortHeld(const Error& why) {
  logf("LOCAL API PORT HELD BY ANOTHER PROGRAM address=%s error=%q", kLocalAPIAddress, why.message);
  const std::string message = portHeldMessage();
  const std::string line = std::string(kProductName) + " : " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  platform::desktop().notify(kProductName, message, false, kNotificationTimeout);
}

}  // namespace zanto
