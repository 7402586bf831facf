#pragma once
// The server bridge task: started once at start-up, it runs the poll loop
// until the agent stops, with the agent's own transport, pairing,
// dispatcher, state report, settings and log.
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "bridge/channel_wake.h"
#include "bridge/poll_loop.h"

namespace zanto {

// How long the program's end waits for the bridge: a poll or a result in
// flight is cut within about a second.
inline constexpr std::chrono::milliseconds kBridgeStopBound{2000};

// The loop's dependencies as the running agent has them; wake ends its
// spaced-out pauses (none: plain sleeps), stop ends its requests.
PollLoopDeps agentPollLoopDeps(OutageWake* wake = nullptr, Clock& clock = systemClock(),
                               std::stop_token stop = {});

// One run of the loop with the agent's dependencies.
void remotePollLoop();

// The bridge task, owned by whoever started it.
class RemoteBridge {
 public:
  // Starts the task at once; the task holds wake.
  explicit RemoteBridge(std::shared_ptr<ChannelWake> wake);
  // Stops without waiting (see stop).
  ~RemoteBridge();
  RemoteBridge(const RemoteBridge&) = delete;
  RemoteBridge& operator=(const RemoteBridge&) = delete;

  // Ends its pauses and requests and joins it. False when it was still at
  // work at the deadline (a command waiting for the desk user): its thread
  // is then let go, to end with the process.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Run;
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

// Starts the bridge task and returns its owner.
std::unique_ptr<RemoteBridge> startRemoteBridge(std::shared_ptr<ChannelWake> wake);

}  // namespace zanto
