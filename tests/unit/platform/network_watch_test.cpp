// The network watch against the system's own reports, in a network
// namespace of a child process (as root; skipped otherwise), so that links
// and addresses are made without touching the machine's network; and the
// poll loop's wake built on it.
#include "platform/network_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "bridge/channel_wake.h"

namespace zanto::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kSkipped = 77;

// Runs body in a child process with a network namespace of its own; its
// failures come back as the message the child wrote.
void inOwnNetwork(const std::function<std::string()>& body) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kSkipped);
    const std::string failure = body();
    (void)!::write(out[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(out[1]);
  std::string failure;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) failure.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped)
    GTEST_SKIP() << "no network namespace of its own (needs root)";
  EXPECT_EQ(failure, "");
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What the watch makes of the reports of one command, once they are in.
std::string seenAfter(NetworkWatch& watch, const std::string& command, bool expected) {
  if (!run(command)) return "could not run: " + command + "\n";
  pollfd p{watch.descriptor(), POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return "no report after: " + command + "\n";
  std::this_thread::sleep_for(50ms);
  if (watch.changed() != expected)
    return command + (expected ? ": no change seen\n" : ": a change seen where there is none\n");
  return "";
}

TEST(NetworkWatch, LinksAddressesAndDefaultRoutesCountOtherReportsDoNot) {
  inOwnNetwork([] {
    NetworkWatch watch;
    if (watch.descriptor() < 0) return std::string("no netlink socket\n");
    std::string failures;
    if (watch.changed()) failures += "a change before any report\n";
    const std::pair<const char*, bool> steps[] = {
        {"ip link add zt-w0 type veth peer name zt-w1", true},
        {"ip link set zt-w0 mtu 1400", false},  // reported, but no part of the network
        {"ip link set zt-w0 up", true},
        {"ip link set zt-w1 up", true},  // the carrier comes with the peer
        {"ip addr add 10.77.0.1/24 dev zt-w0", true},
        {"ip route add default via 10.77.0.254", true},
        {"ip route del default", true},
        {"ip addr del 10.77.0.1/24 dev zt-w0", true},
        {"ip link del zt-w0", true},
    };
    for (auto [command, expected] : steps) failures += seenAfter(watch, command, expected);
    // Everything was read: nothing more to tell.
    if (watch.changed()) failures += "a change with no report left\n";
    return failures;
  });
}

TEST(ChannelWake, TheRetryEndsAWaitANetworkChangeTooWhatCameBeforeDoesNot) {
  inOwnNetwork([] {
    std::string failures;
    ChannelWake wake;
    wake.forget();  // the loop's first look, before its first poll
    wake.retryNow();
    wake.forget();
    if (wake.waitFor(100ms) != OutageWake::Reason::none) failures += "an old retry ended a wait\n";

    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      wake.retryNow();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto why = wake.waitFor(60s);
    later.join();
    if (why != OutageWake::Reason::dashboard) failures += "the retry did not end the wait\n";
    if (std::chrono::steady_clock::now() - start > 30s) failures += "the retry ended it late\n";

    std::thread change([] {
      std::this_thread::sleep_for(100ms);
      run("ip link add zt-w2 type veth peer name zt-w3");
    });
    if (wake.waitFor(60s) != OutageWake::Reason::network) failures += "a new link did not end it\n";
    change.join();
    // Reported while a poll was out: the next wait ends at once.
    run("ip link del zt-w2");
    if (wake.waitFor(60s) != OutageWake::Reason::network) failures += "a change before the wait\n";
    return failures;
  });
}

}  // namespace
}  // namespace zanto::platform
