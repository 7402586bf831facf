#pragma once
// The server bridge task: started once at start-up, it runs the poll loop
// for ever with the agent's own transport, pairing, dispatcher, state
// report, settings and log.
#include <memory>

#include "bridge/channel_wake.h"
#include "bridge/poll_loop.h"

namespace zanto {

// The loop's dependencies as the running agent has them; wake ends its
// spaced-out pauses (none: plain sleeps).
PollLoopDeps agentPollLoopDeps(OutageWake* wake = nullptr);

// One run of the loop with the agent's dependencies.
void remotePollLoop();

// Starts the bridge task and returns at once; the task holds wake.
void startRemoteBridge(std::shared_ptr<ChannelWake> wake);

}  // namespace zanto
