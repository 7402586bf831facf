#include "bridge/poll_loop.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/bridge_state.h"
#include "core/text.h"
#include "core/text_format.h"
#include "settings/server_url.h"
#include "workflows/desk_dialog.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Lower case for matching server messages: ASCII, the Latin-1 capitals (É of
// "RÉVOQUÉ") and the dotted capital I, whose lower case is a plain i.
std::string lowerForMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = decodeUtf8(text.substr(i));
    // An undecodable byte is copied unchanged, so a message with broken encoding still keeps the
    // ASCII words that are searched for.
    if (r == kUtf8Invalid && len == 1) {
      out.push_back(text[i]);
      i += 1;
      continue;
    }
    // É is 0xC9 and becomes 0xE9, é. The value 0xD7 is left out because it is the multiplication
    // sign, which sits among the capitals but has no lower case.
    if (r >= 'A' && r <= 'Z')
      r += 32;
    else if (r >= 0xC0 && r <= 0xDE && r != 0xD7)
      r += 0x20;
    else if (r == 0x130)
      r = 'i';
    appendUtf8(out, r);
    i += len;
  }
  return out;
}

class PollRun {
 public:
  // The dependencies are kept by reference, so they must outlive the run, and the clock pointer
  // must not be null.
  explicit PollRun(const PollLoopDeps& deps) : d_(deps), clock_(*deps.clock) {}

  void run() {
    while (!networkOn()) {
      if (stopping()) return;
      markOffline();
      clock_.sleepFor(kOfflinePause);
    }
    while (!stopping() && !d_.ensurePairing()) {
      if (!networkOn()) return;
      clock_.sleepFor(kPairingPause);
    }
    if (stopping()) return;
    refreshSeconds_ = clampStartupRefreshSeconds(d_.networkSettings().StartupRefreshSeconds);
    burstEnd_ = clock_.now() + std::chrono::seconds(refreshSeconds_);
    log(sprintf("STARTUP REFRESH active duration=%ds interval=700ms", refreshSeconds_));
    mainLoop();
  }

 private:
  struct Channel {
    std::string origin;
    std::string deviceUID;
    std::string token;
  };

  bool networkOn() { return d_.networkSettings().NetworkEnabled; }
  bool stopping() const { return d_.stop.stop_requested(); }
  void log(const std::string& line) { d_.log(line); }

  static void markOffline() {
    updateBridge([](bridgeState& s) {
      s.connected = false;
      s.lastError = std::string(kOfflineManualError);
      s.lastErrorKind = ChannelFault::ManualOffline;
      s.failures = 0;
    });
  }

  void mainLoop() {
    while (!stopping()) {
      if (!networkOn()) {
        markOffline();
        clock_.sleepFor(kOfflinePause);
        stateDue_ = true;
        connectedLogged_ = false;
        endOutage();
        continue;
      }
      Channel ch;
      readBridge([&](const bridgeState& s) {
        ch.origin = s.config.ServerURL;
        ch.deviceUID = s.config.DeviceUID;
        ch.token = s.token;
      });
      if (trimSpace(ch.token).empty() || trimSpace(ch.origin).empty()) {
        if (!d_.ensurePairing()) clock_.sleepFor(kRepairingPause);
        connectedLogged_ = false;
        continue;
      }
      if (d_.wake) d_.wake->forget();
      RemoteReply polled = d_.send(ch.origin, ch.token, pollRequest(), kPollTimeout);
      if (!polled.ok()) {
        if (failed(ch, polled.status, polled.outcome.error().message, polled.fault)) return;
        continue;
      }
      const OJson reply = polled.reply ? std::move(*polled.reply) : OJson::object();
      succeeded(ch, reply);
      if (const OJson* command = replyObject(reply, "command"); command && runCommand(ch, *command))
        continue;
      pauseAfterSuccess();
    }
  }

  OJson pollRequest() {
    const TimePoint now = clock_.now();
    const bool include =
        stateDue_ || now < burstEnd_ || !lastStateAt_ || now - *lastStateAt_ >= kStateReportPeriod;
    OJson body = OJson::object();
    body["action"] = "poll";
    if (include) {
      lastStateAt_ = now;
      stateDue_ = false;
      reportSinceRelease_ = true;
      body["state"] = d_.statePayload();
      body["state_refresh"] = true;
    }
    return body;
  }

  void succeeded(const Channel& ch, const OJson& reply) {
    endOutage();
    if (degradedLogged_) log(sprintf("SERVER CHANNEL RESTORED origin=%q", ch.origin));
    if (!connectedLogged_)
      log(sprintf("SERVER CONNECTED origin=%q device=%q", ch.origin, ch.deviceUID));
    const OJson* metadata = replyObject(reply, "key_metadata");
    std::optional<std::string> publicIP;
    if (auto it = reply.find("public_ip"); it != reply.end() && it->is_string())
      publicIP = std::string(trimSpace(it->get<std::string>()));
    std::optional<std::string> canonical;
    if (auto it = reply.find("canonical_server_url"); it != reply.end() && it->is_string()) {
      if (auto normalized = normalizeServerURL(it->get<std::string>())) canonical = *normalized;
    }
    const TimePoint now = clock_.now();
    // The user may have gone offline while the request was out: the reply
    // must not show the channel up again until the offline turn comes.
    const bool online = networkOn();
    updateBridge([&](bridgeState& s) {
      // The address changed while the request was out: what the server left
      // behind says nothing of the one now in use, and its published origin
      // must not reach the next server's token.
      if (s.config.ServerURL != ch.origin || s.token != ch.token) return;
      s.lastSuccessAt = now;
      if (online) {
        s.connected = true;
        s.failures = 0;
        s.lastError.clear();
        s.lastErrorKind = ChannelFault::None;
      }
      if (metadata)
        s.keyMetadata = *metadata;
      else if (!s.keyMetadata.is_object())
        s.keyMetadata = OJson::object();
      if (publicIP) s.publicIP = *publicIP;
      if (canonical) s.canonicalServerURL = *canonical;
    });
  }

  // True when the run ends (the token was rejected).
  bool failed(const Channel& ch, int status, const std::string& message, ChannelFault fault) {
    const TimePoint now = clock_.now();
    const bool rejected = serverRejectedToken(status, message);
    int failures = 0;
    bool connected = false;
    updateBridge([&](bridgeState& s) {
      s.failures += 1;
      s.lastError = message;
      s.lastErrorKind = rejected ? ChannelFault::TokenRejected : fault;
      const bool recent =
          s.lastSuccessAt != TimePoint{} && now - s.lastSuccessAt <= kConnectedGrace;
      s.connected = s.failures < kDegradedFailures && recent;
      failures = s.failures;
      connected = s.connected;
    });
    if (!connected) connectedLogged_ = false;
    if (failures >= kDegradedFailures && !degradedLogged_) {
      log(sprintf("SERVER CHANNEL DEGRADED origin=%q failures=%d http=%d", ch.origin, failures,
                  status));
      degradedLogged_ = true;
    }
    if (rejected) {
      d_.forgetPairing(ch.origin, ch.deviceUID);
      log(sprintf("SERVER TOKEN REJECTED origin=%q - automatic device recovery scheduled",
                  ch.origin));
      return true;
    }
    pauseAfterFailure(ch, status);
    stateDue_ = true;
    return false;
  }

  // 2 s. Once polls have failed without any response for 2 minutes: twice
  // the last pause, up to 60 s, ended at once by the dashboard's retry or a
  // change of the network, after which the outage counts as a new one. Any
  // response, even a refusal, ends the outage.
  void pauseAfterFailure(const Channel& ch, int status) {
    const TimePoint now = clock_.now();
    if (status != 0) endOutage();
    if (status == 0 && !silentSince_) silentSince_ = now;
    if (status != 0 || now - *silentSince_ < kSilentOutage) {
      clock_.sleepFor(kFailurePause);
      return;
    }
    if (spacedPause_ == kFailurePause)
      log(sprintf("SERVER CHANNEL BACKOFF origin=%q silent=%ds", ch.origin,
                  std::chrono::duration_cast<std::chrono::seconds>(now - *silentSince_).count()));
    spacedPause_ = std::min<std::chrono::milliseconds>(spacedPause_ * 2, kLongestOutagePause);
    OutageWake::Reason woken = OutageWake::Reason::none;
    if (d_.wake)
      woken = d_.wake->waitFor(spacedPause_);
    else
      clock_.sleepFor(spacedPause_);
    if (woken == OutageWake::Reason::none || stopping()) return;
    log(sprintf("SERVER CHANNEL RETRY origin=%q reason=%s", ch.origin,
                woken == OutageWake::Reason::network ? "network" : "dashboard"));
    endOutage();
  }

  void endOutage() {
    silentSince_.reset();
    spacedPause_ = kFailurePause;
  }

  // True when the result was delivered: the next poll follows at once.
  bool runCommand(const Channel& ch, const OJson& command) {
    const std::int64_t id = replyInteger(command, "id");
    const std::string type = replyText(command, "type");
    log(sprintf("REMOTE COMMAND START id=%d type=%q", id, type));
    const RemoteCommandResult answer = executeAtDesk(command, id, type);
    const OJson request = resultRequest(id, answer);
    if (!answer.ok())
      log(sprintf("REMOTE COMMAND ERROR id=%d type=%q error=%q", id, type,
                  answer.outcome.error().message));
    else
      log(sprintf("REMOTE COMMAND OK id=%d type=%q", id, type));
    ResultDelivery delivery =
        deliverCommandResult(d_.send, clock_, d_.log, ch.origin, ch.token, id, request);
    if (delivery.delivered()) {
      quickUntil_ = clock_.now() + kQuickPeriod;
      stateDue_ = true;
      degradedLogged_ = false;
      connectedLogged_ = true;
      return true;
    }
    updateBridge([&](bridgeState& s) {
      s.connected = false;
      s.lastError = std::string(kResultNotDelivered) + delivery.outcome.error().message;
      s.lastErrorKind = delivery.lastFault;
    });
    log(sprintf("REMOTE RESULT FAILED id=%d error=%q", id, delivery.outcome.error().message));
    stateDue_ = true;
    return false;
  }

  // While a dialog of the command waits for the desk user the polls are
  // held: the bridge state names the command, and since when, from its first
  // dialog on, until the dialog closes.
  RemoteCommandResult executeAtDesk(const OJson& command, std::int64_t id,
                                    const std::string& type) {
    // Declared before the listener that refers to it, so it is destroyed after it. It is set once:
    // with dialogs opening at 10 s and 40 s, both report the command as waiting since 10 s.
    std::optional<TimePoint> firstDialog;
    ListenToDeskDialogs listening([&](bool open) {
      if (open && !firstDialog) firstDialog = clock_.now();
      updateBridge([&](bridgeState& s) {
        if (open)
          s.commandAtDesk = deskCommand{id, type, *firstDialog};
        else
          s.commandAtDesk.reset();
      });
    });
    // The listener lives until this call has returned, so it covers the dialogs opened while the
    // command runs.
    return d_.executeCommand(command, id);
  }

  void pauseAfterSuccess() {
    const TimePoint now = clock_.now();
    if (now < burstEnd_ || now < quickUntil_) {
      clock_.sleepFor(kBurstInterval);
    } else {
      if (!burstEndLogged_) {
        log(sprintf("STARTUP REFRESH complete duration=%ds", refreshSeconds_));
        burstEndLogged_ = true;
      }
      if (reportSinceRelease_ && d_.releaseMemory) {
        d_.releaseMemory();
        reportSinceRelease_ = false;
      }
      clock_.sleepFor(kSteadyInterval);
    }
    degradedLogged_ = false;
    connectedLogged_ = true;
  }

  const PollLoopDeps& d_;
  Clock& clock_;
  int refreshSeconds_ = 3;
  TimePoint burstEnd_{};
  bool stateDue_ = true;
  std::optional<TimePoint> lastStateAt_;
  bool degradedLogged_ = false;
  bool connectedLogged_ = false;
  TimePoint quickUntil_{};
  bool burstEndLogged_ = false;
  bool reportSinceRelease_ = false;
  // The first failure without a response since the last response.
  std::optional<TimePoint> silentSince_;
  std::chrono::milliseconds spacedPause_ = kFailurePause;
};

}  // namespace

bool serverRejectedToken(int status, std::string_view message) {
  if (status == 401 || status == 403) return true;
  if (status != 400) return false;
  // "Jeton RÉVOQUÉ" becomes "jeton révoqué" and matches; the unaccented word covers servers that
  // drop accents. A 400 without one of these words is an ordinary failure and keeps the token.
  const std::string lower = lowerForMatch(message);
  for (std::string_view word : {"invalide", "revoqu", "révoqu", "autorisation"})
    if (containsText(lower, word)) return true;
  return false;
}

void remotePollLoop(const PollLoopDeps& deps) {
  PollRun(deps).run();
}

void runRemoteBridge(const PollLoopDeps& deps) {
  while (!deps.stop.stop_requested()) {
    remotePollLoop(deps);
    if (deps.stop.stop_requested()) return;
    deps.clock->sleepFor(kBetweenRuns);
  }
}

}  // namespace zanto
