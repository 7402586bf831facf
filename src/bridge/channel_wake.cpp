#include "bridge/channel_wake.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/os.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A change comes as a burst of reports (link, addresses, routes): the
// network is looked at once they have arrived.
constexpr auto kReportsSettle = 250ms;

int pollFor(pollfd* fds, nfds_t n, Steady::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ::poll(fds, n, static_cast<int>(std::max<std::int64_t>(0, ms)));
}

}  // namespace

ChannelWake::ChannelWake() {
  (void)platform::closeOnExecPipe(retryRead_, retryWrite_, true);
}

void ChannelWake::retryNow() {
  if (!retryWrite_) return;
  const char one = 1;
  // A full pipe already holds a retry.
  (void)!::write(retryWrite_.get(), &one, 1);
}

platform::NetworkWatch& ChannelWake::watch() {
  if (!watch_) watch_ = std::make_unique<platform::NetworkWatch>();
  return *watch_;
}

void ChannelWake::drainRetries() {
  if (!retryRead_) return;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(retryRead_.get(), buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

void ChannelWake::forget() {
  drainRetries();
  (void)watch().changed();
}

OutageWake::Reason ChannelWake::waitFor(std::chrono::milliseconds d) {
  const int network = watch().descriptor();
  const auto deadline = Steady::now() + d;
  for (;;) {
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) return Reason::none;
    pollfd fds[2] = {{retryRead_.get(), POLLIN, 0}, {network, POLLIN, 0}};
    const int n = pollFor(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing to wait on: the pause is still kept.
      std::this_thread::sleep_for(left);
      return Reason::none;
    }
    if (fds[0].revents != 0) {
      drainRetries();
      return Reason::dashboard;
    }
    if (fds[1].revents == 0) continue;
    pollfd retry = {retryRead_.get(), POLLIN, 0};
    if (pollFor(&retry, 1, std::min<Steady::duration>(kReportsSettle, left)) > 0) {
      drainRetries();
      return Reason::dashboard;
    }
    if (watch().changed()) return Reason::network;
  }
}

}  // namespace zanto
