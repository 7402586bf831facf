#include "bridge/transport.h"

#include "bridge/http_client.h"
#include "core/bridge_state.h"
#include "core/text.h"
#include "settings/server_url.h"

namespace zanto {
namespace {

// A broken connection: the peer closed it, reset it, or the pipe broke.
bool brokenConnection(const HttpExchange& ex) {
  if (ex.endOfStream) return true;
  const std::string m = toLowerAscii(ex.message);
  return containsText(m, "eof") || containsText(m, "connection reset") ||
         containsText(m, "broken pipe");
}

bool endOfStream(const HttpExchange& ex) {
  return ex.endOfStream || containsText(toLowerAscii(ex.message), "eof");
}

}  // namespace

RemoteReply remoteJSON(std::string_view origin, std::string_view token, const OJson& body,
                       std::chrono::milliseconds timeout, Clock& clock) {
  const std::string encoded = encodeJSON(body.is_object() ? sortedMembers(body) : body);
  HttpCall call;
  call.method = "POST";
  call.url = std::string(trimRight(origin, "/")) + std::string(kAgentAPIPath);
  call.headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Connection", "close"},
                  {"User-Agent", std::string(kServerUserAgent)}};
  if (!token.empty()) {
    call.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    call.headers.emplace_back("X-Zanto-Sorvane-Token", std::string(token));
    call.headers.emplace_back("X-Zanto-Vostrel-Token", std::string(token));
  }
  call.body = encoded;
  call.timeout = timeout;
  call.connectTimeout = kTLSHandshakeTimeout;
  call.bodyLimit = kMaxReplyBytes;

  for (int attempt = 1;; ++attempt) {
    HttpExchange ex = performHTTP(call);
    if (ex.notSent) return {std::nullopt, 0, Error(ex.message)};
    if (ex.status == 0) {
      setRemoteServerReachable(origin, false);
      if (attempt == 2 || !brokenConnection(ex)) return {std::nullopt, 0, Error(ex.message)};
      clock.sleepFor(kRetryPause);
      continue;
    }
    setRemoteServerReachable(origin, true);
    if (ex.failed) {
      if (attempt == 1 && endOfStream(ex)) {
        clock.sleepFor(kRetryPause);
        continue;
      }
      return {std::nullopt, ex.status, Error(ex.message)};
    }
    return interpretServerReply(ex.status, ex.body);
  }
}

bool probeRemoteServer(std::string_view origin) {
  HttpCall call;
  call.method = "HEAD";
  call.url = trimOrigin(origin) + std::string(kProbePath);
  call.headers = {{"User-Agent", std::string(kServerUserAgent)}};
  call.timeout = kProbeTimeout;
  call.connectTimeout = kProbeTimeout;
  HttpExchange ex = performHTTP(call);
  const bool reachable = ex.status >= 1 && ex.status <= 499;
  setRemoteServerReachable(origin, reachable);
  return reachable;
}

void setRemoteServerReachable(std::string_view origin, bool reachable) {
  const std::string target = trimOrigin(origin);
  updateBridge([&](bridgeState& s) {
    const std::string configured = trimOrigin(s.config.ServerURL);
    if (configured.empty() || equalFold(configured, target)) s.serverReachable = reachable;
  });
}

}  // namespace zanto
