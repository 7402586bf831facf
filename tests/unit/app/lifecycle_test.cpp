// Start-up and shutdown of the whole agent on its real port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/startup.h"
#include "core/constants.h"
#include "core/log.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

// Sends one request on a new connection and returns the whole reply.
std::string exchange(const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLocalAPIPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  (void)::write(fd, raw.data(), raw.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

TEST(Lifecycle, ShutdownIsGracefulAndBounded) {
  char tmpl[] = "/tmp/zanto-life-XXXXXX";
  std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);

  std::promise<void> waitingStarted;
  StartupHooks hooks;
  hooks.registerRoutes = [&](http::Router& router) {
    router.handle("/test/wait", [&](http::ResponseWriter& w, const http::Request&) {
      waitingStarted.set_value();
      std::this_thread::sleep_for(20s);
      w.write("late");
    });
    router.handle("/test/quick", [](http::ResponseWriter& w, const http::Request&) {
      std::this_thread::sleep_for(300ms);
      w.write("done");
    });
  };
  // However the test ends, the agent is told to stop.
  struct StopAgent {
    ~StopAgent() { requestApplicationShutdown(); }
  } stopAgent;
  auto agent = std::async(std::launch::async, [&] {
    return runAgent({"zanto_sorvane", "-background"}, hooks);
  });
  ASSERT_TRUE(waitForLocalServerReady(5s));
  ASSERT_NE(agent.wait_for(0s), std::future_status::ready)
      << "port 47960 is taken by another agent";

  auto stuck = std::async(std::launch::async, [] {
    return exchange("GET /test/wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  });
  ASSERT_EQ(waitingStarted.get_future().wait_for(5s), std::future_status::ready);
  auto quick = std::async(std::launch::async, [] {
    return exchange("GET /test/quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  });
  std::this_thread::sleep_for(50ms);
  requestApplicationShutdown();
  requestApplicationShutdown();  // a second request changes nothing

  // A request in progress finishes; one that waits longer than the limit
  // does not hold the shutdown.
  ASSERT_EQ(agent.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(agent.get(), 0);
  EXPECT_NE(quick.get().find("\r\n\r\ndone"), std::string::npos);

  auto lines = guiLogs().value_or(std::vector<std::string>{});
  auto find = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.ends_with(text); });
  };
  auto requested = find("SHUTDOWN REQUESTED");
  auto complete = find("SHUTDOWN COMPLETE");
  ASSERT_NE(requested, lines.end());
  ASSERT_NE(complete, lines.end());
  EXPECT_LT(requested, complete);
  EXPECT_FALSE(waitForLocalServerReady(300ms));
  // The connection still waiting was dropped at the limit.
  ASSERT_EQ(stuck.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(stuck.get().find("late"), std::string::npos);
  flushLog();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace zanto
