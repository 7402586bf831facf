#pragma once
// Entry point: options, single instance, the local API, the start of the
// other subsystems in a fixed order, and the shutdown.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/shutdown.h"
#include "http/http_server.h"
#include "http/router.h"

namespace zanto {

// Each step that another subsystem fills; an empty hook does nothing.
struct StartupHooks {
  std::function<std::string()> ensureDashboardToken;
  // The address that opens this agent's dashboard once (a launcher file).
  std::function<Result<std::string>()> dashboardLauncher;
  std::function<void(const std::string& address)> openGUIApplication;
  // Once this launch is known to be the only agent, before anything reads
  // its records.
  std::function<void()> recoverState;
  std::function<void()> preparePairing;
  std::function<void()> startRemoteBridge;
  // Looks at the keys again whenever the media change.
  std::function<void()> startMediaWatch;
  std::function<void(http::Router&)> registerRoutes;
  std::function<void()> startTrayUI;
  std::function<bool()> dashboardOnStartup;
  // After runAgent: stops and joins what the hooks started; false when a
  // thread was let go, still at work.
  std::function<bool()> stopStarted;
};

// How long the shutdown waits for the handlers still running on the lanes.
inline constexpr std::chrono::milliseconds kLaneStopBound{500};

// How the agent ended.
struct AgentEnd {
  int status = 0;
  // A handler's thread still at work was let go.
  bool threadsLeft = false;
};

// Runs the agent; returns the process exit status.
int runAgent(const std::vector<std::string>& args, const StartupHooks& hooks);
AgentEnd runAgentToEnd(const std::vector<std::string>& args, const StartupHooks& hooks);

// True as soon as the health address answers 200 within the limit.
bool waitForLocalServerReady(std::chrono::milliseconds limit);

void handleGUIHealth(http::ResponseWriter& w, const http::Request& r);

// Registers the routes the core owns (health).
void registerCoreRoutes(http::Router& router);

}  // namespace zanto
