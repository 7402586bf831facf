#include "bridge/transport.h"

#include "bridge/http_client.h"
#include "core/bridge_state.h"
#include "core/constants.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/ports.h"
#include "settings/server_url.h"

namespace zanto {

std::string serverUserAgent() {
  return "ZANTO-Sorvane/" + std::string(kAgentVersion) + " (" + std::string(platform::osName()) +
         "/" + std::string(kArchWord) + ")";
}

namespace {

constexpr std::size_t kUnreadableReasonClip = 160;

// Cuts at a character boundary by stepping back over UTF-8 continuation bytes. With a limit of 4,
// "abcé" (5 bytes) would be cut inside the é, so the cut moves back to 3 and gives "abc...". The
// dots come on top of the limit.
std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// A reply that arrived and still failed: the server broke, or said no.
ChannelFault replyFault(const RemoteReply& reply) {
  if (!reply.unreadable.empty()) return ChannelFault::UnreadableReply;
  if (reply.status >= 500) return ChannelFault::ServerError;
  return ChannelFault::Refused;
}

}  // namespace

RemoteReply remoteJSON(std::string_view origin, std::string_view token, const OJson& body,
                       std::chrono::milliseconds timeout, Clock& clock, std::stop_token stop) {
  // A line break in the token would write headers of its own.
  if (!token.empty() && !visibleASCII(token))
    return {std::nullopt, 0, fail(std::string(kUnsafeToken)), {}, ChannelFault::Refused};
  const std::string encoded = encodeJSON(body.is_object() ? sortedMembers(body) : body);
  HttpCall call;
  call.method = "POST";
  call.url = std::string(trimRight(origin, "/")) + std::string(kAgentAPIPath);
  call.headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Connection", "close"},
                  {"User-Agent", serverUserAgent()}};
  if (!token.empty()) {
    call.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    call.headers.emplace_back("X-Zanto-Sorvane-Token", std::string(token));
    call.headers.emplace_back("X-Zanto-Vostrel-Token", std::string(token));
  }
  call.body = encoded;
  call.timeout = timeout;
  call.connectTimeout = kTLSHandshakeTimeout;
  call.bodyLimit = kMaxReplyBytes;
  call.stop = std::move(stop);

  for (int attempt = 1;; ++attempt) {
    HttpExchange ex = performHTTP(call);
    if (ex.notSent) return {std::nullopt, 0, ex.outcome, {}, ChannelFault::Unreachable};
    if (ex.status == 0) {
      setRemoteServerReachable(origin, false);
      if (attempt == 2 || !ex.broken) return {std::nullopt, 0, ex.outcome, {}, ex.fault};
      clock.sleepFor(kRetryPause);
      continue;
    }
    setRemoteServerReachable(origin, true);
    if (!ex.outcome) {
      if (attempt == 1 && ex.endOfStream) {
        clock.sleepFor(kRetryPause);
        continue;
      }
      return {std::nullopt, ex.status, ex.outcome, {}, ex.fault};
    }
    RemoteReply reply = interpretServerReply(ex.status, ex.body);
    if (!reply.unreadable.empty()) {
      std::string action = body.is_object() ? replyText(body, "action") : std::string();
      logf("SERVER REPLY UNREADABLE action=%s status=%d size=%d reason=%q", clipped(action, 40),
           ex.status, ex.body.size(), clipped(reply.unreadable, kUnreadableReasonClip));
    }
    if (!reply.ok()) reply.fault = replyFault(reply);
    return reply;
  }
}

ServerProbe probeServer(std::string_view origin) {
  HttpCall call;
  call.method = "HEAD";
  call.url = trimOrigin(origin) + std::string(kProbePath);
  call.headers = {{"User-Agent", serverUserAgent()}};
  call.timeout = kProbeTimeout;
  call.connectTimeout = kProbeTimeout;
  HttpExchange ex = performHTTP(call);
  ServerProbe probe;
  probe.reachable = ex.status >= 1 && ex.status <= 499;
  if (ex.notSent)
    probe.fault = ChannelFault::Unreachable;
  else if (ex.status == 0)
    probe.fault = ex.fault;
  else if (!probe.reachable)
    probe.fault = ChannelFault::ServerError;
  setRemoteServerReachable(origin, probe.reachable);
  return probe;
}

bool probeRemoteServer(std::string_view origin) {
  return probeServer(origin).reachable;
}

void setRemoteServerReachable(std::string_view origin, bool reachable) {
  updateBridge([&](bridgeState& s) {
    // A late answer from an origin the bridge has since left must not alter the flag of the
    // current one. While no address is configured, any origin may set it.
    if (trimOrigin(s.config.ServerURL).empty() || sameServerOrigin(s.config.ServerURL, origin))
      s.serverReachable = reachable;
  });
}

}  // namespace zanto
