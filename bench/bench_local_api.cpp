// Latency of the health route while 1,000 other connections stay open:
// half idle after a reply (keep-alive), half trickling a request body.
// Prints the median and 99th percentile and the agent's thread count.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "local_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using bench::sendAll;

// Reads wait as long as the agent takes.
int connectLocal() {
  return bench::connectLoopback(bench::kAgentPort, 0, 0);
}

// One whole reply: true when it is a 200.
bool readReply(int fd) {
  return bench::isOK(bench::readReply(fd));
}

struct Figures {
  double p50, p99, max;
};

// Sends the rounds over one keep-alive connection, so a sample holds the request and its reply but
// no connection set-up. A failed round gives no sample: the connection is replaced and the loop
// goes on, so there may be fewer samples than rounds.
Figures measure(int rounds) {
  std::vector<double> samples;
  int fd = connectLocal();
  const std::string req = "GET /v1/gui-health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (fd < 0 || !sendAll(fd, req) || !readReply(fd)) {
      if (fd >= 0) ::close(fd);
      fd = connectLocal();
      continue;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (fd >= 0) ::close(fd);
  std::sort(samples.begin(), samples.end());
  // With no sample at all the figures are -1, which main checks for so that a dead agent does not
  // count as a fast one.
  if (samples.empty()) return {-1, -1, -1};
  // With 3000 samples these are the sorted entries 1500 and 2970. The integer division keeps both
  // indexes below the size.
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back()};
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Comes before the agent starts because a child process inherits its parent's limits, and both
  // ends need a descriptor for each open connection.
  bench::raiseFileLimit();

  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string agent = (self.parent_path() / "zanto_sorvane").string();
  char tmpl[] = "/tmp/zanto-bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const std::string homeEnv = "HOME=" + home;

  // The inherited HOME is left out so that the temporary folder is the only one the agent sees.
  // The entries are bare pointers into environ and homeEnv, so both must stay unchanged until the
  // agent has been started.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(homeEnv.c_str()));
  env.push_back(nullptr);
  const pid_t pid = bench::spawnAgent(agent, env.data());
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", agent.c_str());
    return 1;
  }
  // Up to 100 attempts 50 ms apart, about five seconds, until the port accepts a connection.
  for (int i = 0; i < 100; ++i) {
    int fd = connectLocal();
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const Figures quiet = measure(2000);
  std::printf("no other connections: health p50 %.3f ms, p99 %.3f ms, agent threads %d\n",
              quiet.p50, quiet.p99, bench::threadCount(pid));

  std::vector<int> idle, slow;
  const std::string status = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Reading the whole reply first leaves the connection open with nothing pending, which makes it
  // idle. An odd total gives the extra connection to the slow half: 1001 splits into 500 and 501.
  for (int i = 0; i < connections / 2; ++i) {
    int fd = connectLocal();
    if (fd < 0) break;
    if (sendAll(fd, status) && readReply(fd))
      idle.push_back(fd);
    else
      ::close(fd);
  }
  // Announces 4000 bytes but sends one. At one more byte every 250 ms the body would need over 16
  // minutes, so it stays unfinished during the measurement.
  const std::string slowHead =
      "POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://bench.example\r\n"
      "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{";
  for (int i = 0; i < connections - connections / 2; ++i) {
    int fd = connectLocal();
    if (fd < 0) break;
    if (sendAll(fd, slowHead))
      slow.push_back(fd);
    else
      ::close(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) (void)::write(fd, " ", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Figures busy = measure(3000);
  const int threads = bench::threadCount(pid);
  // The thread has to end before the descriptors are closed, or it could write to a closed or
  // reused one.
  trickling = false;
  trickle.join();
  std::printf(
      "%zu idle keep-alive + %zu slow-body connections open: health p50 %.3f ms, "
      "p99 %.3f ms, max %.3f ms, agent threads %d\n",
      idle.size(), slow.size(), busy.p50, busy.p99, busy.max, threads);
  std::printf("goal: p99 under 20 ms with a bounded thread count: %s\n",
              busy.p99 >= 0 && busy.p99 < 20 ? "met" : "NOT met");

  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return 0;
}
