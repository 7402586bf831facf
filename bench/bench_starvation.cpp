// Cheap routes while 1,000 slow requests of another kind are in flight: the
// agent runs on a simulated Mac whose diskutil (or Keychain tool) hangs, the
// paired page has 1,000 /v1/drives (or /v1/scan) requests waiting, and
// /v1/status and /v1/gui-health are timed against the same agent at rest.
// Prints p50/p99/max, the ratios to the quiet figures and the thread count.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "local_client.h"
#include "simulated_mac.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
const std::string kOrigin = "https://bench.example";
using bench::readReply;
using bench::sendAll;

int connectLocal() {
  return bench::connectLoopback(bench::kAgentPort);
}

// The extra text must consist of whole header lines, each ending in CRLF, as the blank line is
// added straight after them. An empty body adds no content headers; the body {} gives a
// Content-Length of 2.
std::string request(const std::string& method, const std::string& path, const std::string& extra,
                    const std::string& body = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47960\r\n" + extra;
  if (!body.empty())
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Returns an empty string when the connection or the send fails. The start-up loop in main depends
// on this to tell that the agent is not answering yet.
std::string exchange(const std::string& raw) {
  int fd = connectLocal();
  if (fd < 0) return {};
  std::string reply = sendAll(fd, raw) ? readReply(fd) : std::string();
  ::close(fd);
  return reply;
}

// The -1 defaults mean that no sample succeeded. Failures are counted apart because they add
// nothing to the percentiles and would otherwise go unseen.
struct Figures {
  double p50 = -1, p99 = -1, max = -1;
  int failed = 0;
};

// Each sample on a fresh connection, as a browser tab's first request.
Figures measure(const std::string& raw, int rounds) {
  std::vector<double> samples;
  Figures f;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    std::string reply = exchange(raw);
    if (!bench::isOK(reply)) {
      ++f.failed;
      continue;
    }
    // The time covers connecting, sending, reading the reply and closing. Rounds that failed never
    // get here.
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return f;
  // With 400 samples the median is sorted entry 200 and the 99th percentile entry 396.
  f.p50 = samples[samples.size() / 2];
  f.p99 = samples[samples.size() * 99 / 100];
  f.max = samples.back();
  return f;
}

std::string macsim(const std::string& bin, const std::vector<std::string>& args) {
  return zanto::runCommand(bin, args, zanto::CommandOptions(std::chrono::seconds(30))).output;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bench::raiseFileLimit();
  const int slowCount = argc > 1 ? std::atoi(argv[1]) : 1000;

  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string agent = (dir / "zanto_sorvane").string();
  const std::string macsimBin = (dir / "macsim").string();
  char tmpl[] = "/tmp/zanto-starve-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  bench::useSimulatedMac(home);
  macsim(macsimBin, {"init"});
  macsim(macsimBin, {"plug", "--volume", "KEYS"});
  // One key on the stick, so that a scan asks the Keychain about it.
  const fs::path fixture = dir.parent_path() / "tests/fixtures/keys/valid.zanto";
  // Passing an error code makes a missing fixture a warning instead of an exception, so the
  // diskutil scenario can still run.
  std::error_code ec;
  fs::copy_file(fixture, fs::path(home) / ".macsim/Volumes/KEYS/ZANTO-K-424242.zanto", ec);
  if (ec)
    std::fprintf(stderr, "no key fixture at %s: the scan scenario asks no Keychain\n",
                 fixture.c_str());

  // The agent receives this process's environment as it stands, so the simulated Mac has to be set
  // up before this point.
  const pid_t pid = bench::spawnAgent(agent, environ);
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", agent.c_str());
    return 1;
  }
  // Any reply ends the wait, whatever its status. The pauses add up to ten seconds at most.
  for (int i = 0; i < 200 && exchange(request("GET", "/v1/gui-health", "")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Pair the page with the code the desk notification shows.
  exchange(request("GET", "/v1/status", "Origin: " + kOrigin + "\r\n"));
  std::string code;
  // The notification may appear later than the reply to the request that caused it, so it is
  // polled for up to about five seconds. The code is the six characters after the first " : " in
  // the text.
  for (int i = 0; i < 100 && code.empty(); ++i) {
    std::string shown = macsim(macsimBin, {"notifications"});
    auto at = shown.find(" : ");
    if (at != std::string::npos) code = shown.substr(at + 3, 6);
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string paired =
      exchange(request("POST", "/v1/pair", "Origin: " + kOrigin + "\r\n",
                       R"({"code":")" + code + R"(","origin":")" + kOrigin + "\"}"));
  auto tokenAt = paired.find("\"token\":\"");
  if (tokenAt == std::string::npos) {
    std::fprintf(stderr, "pairing failed: %s\n", paired.c_str());
    ::kill(pid, SIGTERM);
    return 1;
  }
  // Skips the nine characters of the "token":" marker and takes the 64 that follow as the token.
  const std::string token = paired.substr(tokenAt + 9, 64);
  const std::string status = request("GET", "/v1/status", "Origin: " + kOrigin + "\r\n");
  const std::string health = request("GET", "/v1/gui-health", "");

  // Measured before any fault is set, as these figures are the base for the ratios of both
  // scenarios.
  const Figures quietStatus = measure(status, 400);
  const Figures quietHealth = measure(health, 400);
  std::printf(
      "at rest: status p50 %.3f ms p99 %.3f ms; health p50 %.3f ms p99 %.3f ms; threads %d\n",
      quietStatus.p50, quietStatus.p99, quietHealth.p50, quietHealth.p99, bench::threadCount(pid));

  struct Scenario {
    const char* name;
    const char* fault;
    const char* route;
  };
  const Scenario scenarios[] = {
      {"diskutil hangs, /v1/drives", "diskutil-hang", "/v1/drives"},
      {"Keychain tool hangs, /v1/scan", "security-hang", "/v1/scan"},
  };
  // Starts true and is only ever combined with and, so one failing scenario decides the final
  // verdict.
  bool met = true;
  for (const auto& s : scenarios) {
    // The fault goes in before the slow requests are sent, so that the tool runs they cause hang.
    macsim(macsimBin, {"fault", "set", s.fault, "all"});
    std::vector<int> slow;
    const std::string slowRaw = request(
        "POST", s.route, "Origin: " + kOrigin + "\r\nX-Zanto-Key-Token: " + token + "\r\n", "{}");
    // Replies are not read here; the open connections are what keeps the requests waiting. The
    // loop stops at the first refused connection, so the number in flight can be below slowCount,
    // and the line printed for the scenario gives the real one.
    for (int i = 0; i < slowCount; ++i) {
      int fd = connectLocal();
      if (fd < 0) break;
      if (sendAll(fd, slowRaw))
        slow.push_back(fd);
      else
        ::close(fd);
    }
    // Gives the agent half a second to take up the waiting requests before the cheap routes are
    // timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Figures busyStatus = measure(status, 400);
    const Figures busyHealth = measure(health, 400);
    // Read while the slow connections are still open, since the count under load is the one that
    // must stay bounded.
    const int threads = bench::threadCount(pid);
    std::printf(
        "%s, %zu in flight: status p50 %.3f ms p99 %.3f ms max %.3f ms (%d failed); "
        "health p50 %.3f ms p99 %.3f ms; threads %d\n",
        s.name, slow.size(), busyStatus.p50, busyStatus.p99, busyStatus.max, busyStatus.failed,
        busyHealth.p50, busyHealth.p99, threads);
    // A p99 of 3 ms against 1 ms at rest prints as x3.00.
    std::printf("  ratio to rest: status p99 x%.2f, health p99 x%.2f\n",
                busyStatus.p99 / quietStatus.p99, busyHealth.p99 / quietHealth.p99);
    // Judges the slowest sample, not the p99, so a single reply of 50 ms or more misses the goal.
    // The checks for zero or more are needed because the -1 of an empty measurement would pass as
    // under 50.
    met = met && busyStatus.failed == 0 && busyStatus.max >= 0 && busyStatus.max < 50 &&
          busyHealth.max >= 0 && busyHealth.max < 50 && threads < 100;
    // The slow connections are closed and the fault cleared, followed by a short pause, so that
    // less of this scenario's load carries over into the next.
    for (int fd : slow) ::close(fd);
    macsim(macsimBin, {"fault", "clear", s.fault});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::printf(
      "goal: cheap routes under 50 ms with %d slow requests in flight, bounded threads: %s\n",
      slowCount, met ? "met" : "NOT met");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Hanging tool runs are killed by their time-outs; what is left goes with the folder.
  fs::remove_all(home);
  return 0;
}
