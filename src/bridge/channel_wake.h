#pragma once
// The poll loop's spaced-out pauses as the running agent has them: the
// dashboard's retry and a change of this machine's network end them at once.
#include <chrono>
#include <memory>

#include "bridge/poll_loop.h"
#include "os/unique_fd.h"
#include "platform/network_watch.h"

namespace zanto {

class ChannelWake final : public OutageWake {
 public:
  ChannelWake();
  ChannelWake(const ChannelWake&) = delete;
  ChannelWake& operator=(const ChannelWake&) = delete;

  // The dashboard's retry: any thread, at any time, never waits.
  void retryNow();

  // Both on the loop's thread only.
  void forget() override;
  Reason waitFor(std::chrono::milliseconds d) override;

 private:
  platform::NetworkWatch& watch();
  void drainRetries();

  platform::UniqueFd retryRead_, retryWrite_;
  // Opened at the loop's first look, so a launch that only hands over to the
  // running agent opens none.
  std::unique_ptr<platform::NetworkWatch> watch_;
};

}  // namespace zanto
