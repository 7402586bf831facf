#pragma once
// A second launch and the running agent prove to each other that they hold
// the same dashboard token before anything else passes between them, and the
// token itself never travels: the launch sends a fresh nonce, the agent
// answers with a nonce of its own, its version and an HMAC of all three under
// the token; the launch then asks for what it wants (a dashboard window, or
// that this older agent quit for it) with an HMAC over both nonces. A program
// that squats the port learns nothing it can use, and cannot make a launch
// stay or this agent quit.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/secret.h"
#include "http/http_server.h"
#include "http/router.h"

namespace zanto {

inline constexpr std::string_view kLaunchHelloPath = "/v1/gui-hello";
inline constexpr std::string_view kLaunchRequestPath = "/v1/gui-launch";
inline constexpr std::string_view kLaunchOpen = "open";
inline constexpr std::string_view kLaunchQuit = "quit";
// A launch asks at once; a nonce left unused is soon worth nothing.
inline constexpr std::chrono::seconds kLaunchChallengeLifetime{10};
inline constexpr std::size_t kLaunchChallengesKept = 32;
// Before it ends for a newer version, the agent waits this long at most for
// its desktop hosts to quit, so that the newcomer's own are left alone.
inline constexpr std::chrono::milliseconds kTakeoverHostQuitTimeout{5000};

// 64 lower-case hexadecimal digits, as randomToken makes them.
bool wellFormedNonce(std::string_view text);

// The three HMACs, each under a label of its own, so that none can stand
// for another.
std::string helloProof(std::string_view token, std::string_view launchNonce,
                       std::string_view agentNonce, std::string_view version);
std::string launchRequestMac(std::string_view token, std::string_view action,
                             std::string_view agentNonce, std::string_view launchNonce);
std::string launcherProof(std::string_view token, std::string_view launchNonce,
                          std::string_view launcher);

// The agent's nonces given out to launches, each with the launch's nonce it
// answered; each serves one request within its lifetime.
class LaunchChallenges {
 public:
  explicit LaunchChallenges(Clock& clock = systemClock()) : clock_(clock) {}

  // A fresh agent nonce for this launch nonce.
  Secret issue(std::string_view launchNonce);
  // The launch nonce of an agent nonce still in its lifetime; the agent
  // nonce is spent either way.
  std::optional<Secret> take(std::string_view agentNonce);

 private:
  struct Pending {
    Secret agentNonce;
    Secret launchNonce;
    std::chrono::system_clock::time_point expires;
  };
  Clock& clock_;
  std::mutex mutex_;
  std::vector<Pending> pending_;
};

LaunchChallenges& launchChallenges();

// /v1/gui-hello: {"nonce"} → {"nonce","ok","proof","version"}.
void handleGUIHello(http::ResponseWriter& w, const http::Request& r);
// /v1/gui-launch: {"action","mac","nonce"}. "open" answers the name of a
// launcher file in the state root, {"launcher","ok","proof"}; "quit" answers
// {"ok"} and this agent ends, its desktop hosts asked to quit first.
void handleGUILaunch(http::ResponseWriter& w, const http::Request& r);

void registerLaunchRoutes(http::Router& router);

}  // namespace zanto
