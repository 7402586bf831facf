#pragma once
// A launch that finds the local API's port taken: it asks the holder to prove
// that it is this user's agent (it holds the same dashboard token) before it
// asks anything of it, and then opens that agent's dashboard, or asks an
// older version to quit and takes over.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace zanto {

// An agent that proved it holds our token, and the nonces of that exchange.
struct ProvenAgent {
  std::string version;
  Secret launchNonce;
  Secret agentNonce;
};

// The holder of the port, proven; the error says why it is not (no answer,
// a reply that does not prove it).
Result<ProvenAgent> greetRunningAgent(std::string_view token);

// Asks the proven agent for a dashboard launcher file; the file address of
// it in our state root, for the browser.
Result<std::string> requestDashboardLauncher(ProvenAgent& agent, std::string_view token);

// Asks the proven agent to quit for this newer version.
Status requestAgentQuit(ProvenAgent& agent, std::string_view token);

// Whether version a comes before b, dotted numbers compared one by one (a
// missing number counts as 0; text that is not a number counts as 0).
bool versionBefore(std::string_view a, std::string_view b);

// What a launch says when the port is held by a program that is not this
// user's agent: in the log, on standard error and at the desk.
void reportPortHeld(const Error& why);

// The text the user reads then.
std::string portHeldMessage();

}  // namespace zanto
