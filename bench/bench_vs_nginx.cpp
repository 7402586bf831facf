// The local service against nginx in the same run, interleaved, so a loaded
// machine weighs on both alike. nginx (2 workers, access log on) returns the
// same bodies as the agent (read from the agent at start) and the same CORS
// headers; the agent runs with its log on and its standard output to a
// file, as under the login service.
//
//   1. keep-alive throughput with wrk at 16, 64 and 256 connections on
//      /v1/gui-health and on /v1/status with an Origin: requests per second,
//      CPU per request and p50/p99 latency of each, and their ratios, with
//      the load average of the machine when each row ended; then system
//      calls per request of each (perf stat, in one more run of each);
//   2. memory per idle keep-alive connection, 5,000 of them open;
//   3. memory given back after 5 waves of 5,000 connections;
//   4. the idle agent: thread wake-ups and RSS over a quiet spell.
//
// Usage: bench_vs_nginx [seconds per wrk run] [rounds] [idle seconds]
// Skips, saying so, when nginx or wrk is not installed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/state_dir.h"
#include "local_client.h"
#include "simulated_mac.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kAgentPort = 47960;
constexpr unsigned short kNginxPort = 47961;
const std::string kOrigin = "https://bench.example";

std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath,
            int stdoutFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string runCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = spawn(argv, {}, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// ------------------------------------------------------------ /proc figures

std::string procField(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

long rssKiB(pid_t pid) {
  return std::atol(procField(pid, "status", "VmRSS:").c_str());
}

// User and system CPU time in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 13) return 0;
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ::sysconf(_SC_CLK_TCK);
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    if (std::atoi(procField(pid, "status", "PPid:").c_str()) == parent) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Context switches of every thread of the process, by thread id, with the
// name the agent gives each of its long-lived threads.
struct ThreadSwitches {
  std::string name;
  long switches = 0;
};
std::map<long, ThreadSwitches> threadSwitches(pid_t pid) {
  std::map<long, ThreadSwitches> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> tids;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') tids.push_back(e->d_name);
  ::closedir(d);
  for (const auto& tid : tids) {
    ThreadSwitches t;
    std::ifstream comm(dir + "/" + tid + "/comm");
    std::getline(comm, t.name);
    std::ifstream in(dir + "/" + tid + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        t.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    out[std::atol(tid.c_str())] = t;
  }
  return out;
}

// What one line of the agent's log costs on this machine, made by the
// agent's own log code under load: one write to standard output (a file,
// as under the login service) and its share of the batched appends to the
// log file in the state folder. CPU microseconds per line (every thread of
// this process, so the writer's too), over `lines` lines.
double logLineMicros(const std::string& dir, int lines) {
  const std::string outPath = dir + "/line-cost.out";
  // A home of its own: the agent's log is left alone.
  const std::string home = dir + "/line-cost-home";
  const std::string agentHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (saved < 0 || out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return 0;
  ::close(out);
  zanto::logf("LINE COST");  // the state folder made before the count
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  for (int i = 0; i < lines; ++i)
    zanto::logf("HTTP GET %q origin=%q status=%d bytes=%d duration=%s", "/v1/status",
                "https://bench.example", 200, 126, "0s");
  zanto::flushLog();
  ::getrusage(RUSAGE_SELF, &r1);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::unlink(outPath.c_str());
  fs::remove_all(home);
  ::setenv("HOME", agentHome.c_str(), 1);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  const double cpu =
      micros(r1.ru_utime) - micros(r0.ru_utime) + micros(r1.ru_stime) - micros(r0.ru_stime);
  return cpu / lines;
}

// A server under test: one process (the agent) or a master with workers.
struct Server {
  const char* name;
  pid_t pid;
  unsigned short port;
  std::vector<pid_t> workers;  // nginx's; empty for the agent

  std::vector<pid_t> all() const {
    std::vector<pid_t> p = workers;
    p.push_back(pid);
    return p;
  }
  double cpu() const {
    double t = 0;
    for (pid_t p : all()) t += cpuSeconds(p);
    return t;
  }
  long rss() const {
    long t = 0;
    for (pid_t p : all()) t += rssKiB(p);
    return t;
  }
};

// ------------------------------------------------------------ connections

// Waves of thousands of connections would use up the ports of one source
// address in TIME_WAIT: each wave comes from an address of its own.
int connectTo(unsigned short port, int sourceHost = 1) {
  return bench::connectLoopback(port, sourceHost);
}

bool healthExchange(int fd, unsigned short port) {
  const std::string req =
      "GET /v1/gui-health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  return bench::sendAll(fd, req) && bench::isOK(bench::readReply(fd));
}

// Opens count connections from one source address, each answered once and
// then left open; returns the open sockets.
std::vector<int> openIdle(const Server& s, int count, int sourceHost) {
  std::vector<int> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(s.port, sourceHost);
    if (fd < 0) break;
    if (!healthExchange(fd, s.port)) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

bool waitAnswering(const Server& s) {
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(s.port);
    if (fd >= 0) {
      bool ok = healthExchange(fd, s.port);
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The body of the agent's reply to a GET of path, so that nginx answers
// with the same bytes.
std::string replyBody(unsigned short port, const std::string& path, bool origin) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (origin) req += "Origin: " + kOrigin + "\r\n";
  req += "\r\n";
  std::string reply = bench::sendAll(fd, req) ? bench::readReply(fd) : std::string();
  ::close(fd);
  const std::size_t end = reply.find("\r\n\r\n");
  return bench::isOK(reply) && end != std::string::npos ? reply.substr(end + 4) : std::string();
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// ------------------------------------------------------------ wrk

double toMillis(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("m")) return v * 60000;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

struct Run {
  double rps = 0, p50 = 0, p99 = 0, cpuMicros = 0;
  long requests = 0, errors = 0;
};

Run runWrk(const std::string& wrk, const Server& s, const std::string& path, bool origin, int conns,
           int seconds) {
  std::vector<std::string> argv = {wrk,
                                   "-t2",
                                   "-c" + std::to_string(conns),
                                   "-d" + std::to_string(seconds) + "s",
                                   "--latency",
                                   "--timeout",
                                   "10s"};
  if (origin) argv.insert(argv.end(), {"-H", "Origin: " + kOrigin});
  argv.push_back("http://127.0.0.1:" + std::to_string(s.port) + path);
  const double cpu0 = s.cpu();
  const std::string out = runCapture(argv);
  const double cpu1 = s.cpu();
  Run r;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "50%") r.p50 = toMillis(second);
    if (first == "99%") r.p99 = toMillis(second);
    if (first == "Requests/sec:") r.rps = std::atof(second.c_str());
    if (second == "requests") r.requests = std::atol(first.c_str());
    if (line.find("Non-2xx") != std::string::npos ||
        line.find("Socket errors") != std::string::npos) {
      // "Socket errors: connect 0, read 0, write 0, timeout 0" or "Non-2xx ...: 12"
      std::stringstream counts(line.substr(line.find(':') + 1));
      for (std::string word; counts >> word;) r.errors += std::atol(word.c_str());
    }
  }
  if (r.requests > 0) r.cpuMicros = (cpu1 - cpu0) * 1e6 / static_cast<double>(r.requests);
  return r;
}

// System calls per request of a server while wrk runs, counted by perf
// stat on the kernel's tracepoints (the program is not slowed as under
// strace): all of them, then a few by name. Empty when perf cannot count.
struct SyscallCount {
  double total = 0;
  std::map<std::string, double> byName;
};
const char* const kSyscallNames[] = {"write",    "writev",     "sendto",
                                     "recvfrom", "epoll_wait", "futex"};

std::optional<SyscallCount> countSyscalls(const std::string& perf, const std::string& wrk,
                                          const Server& s, const std::string& path, bool origin,
                                          int conns, int seconds, const std::string& dir) {
  if (perf.empty()) return std::nullopt;
  std::string events = "raw_syscalls:sys_enter";
  for (const char* name : kSyscallNames) events += std::string(",syscalls:sys_enter_") + name;
  std::string pids;
  for (pid_t p : s.all()) pids += (pids.empty() ? "" : ",") + std::to_string(p);
  const std::string out = dir + "/perf-stat.csv";
  const pid_t counter =
      spawn({perf, "stat", "-x,", "-e", events, "-p", pids, "-o", out}, dir + "/perf.out");
  if (counter < 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Run r = runWrk(wrk, s, path, origin, conns, seconds);
  ::kill(counter, SIGINT);
  ::waitpid(counter, nullptr, 0);
  std::ifstream in(out);
  SyscallCount c;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    // value,unit,event,...
    const std::size_t a = line.find(','), b = line.find(',', a + 1), e = line.find(',', b + 1);
    if (a == std::string::npos || b == std::string::npos || line.empty() || line[0] == '#')
      continue;
    const std::string event = line.substr(b + 1, e == std::string::npos ? e : e - b - 1);
    const double n = std::atof(line.substr(0, a).c_str()) / std::max<long>(r.requests, 1);
    if (event == "raw_syscalls:sys_enter") {
      c.total = n;
      any = r.requests > 0 && line.compare(0, a, "<not supported>") != 0;
    } else if (event.rfind("syscalls:sys_enter_", 0) == 0) {
      c.byName[event.substr(19)] = n;
    }
  }
  ::unlink(out.c_str());
  if (!any) return std::nullopt;
  return c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// ------------------------------------------------------------ nginx

// A body as a single-quoted nginx string: its line feed as \n.
std::string nginxText(const std::string& body) {
  std::string out;
  for (char c : body) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\'' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}

std::string nginxConfig(const std::string& dir, const std::string& healthBody,
                        const std::string& statusBody) {
  const std::string cors =
      "      add_header Access-Control-Allow-Origin $http_origin always;\n"
      "      add_header Vary Origin always;\n"
      "      add_header Access-Control-Allow-Methods \"GET, POST, OPTIONS\" always;\n"
      "      add_header Access-Control-Allow-Headers \"Content-Type, X-Zanto-Key-Token\" always;\n"
      "      add_header Access-Control-Allow-Private-Network true always;\n";
  std::string c;
  c += "worker_processes 2;\nworker_rlimit_nofile 20000;\n";
  c += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n";
  c += "events { worker_connections 12000; }\n";
  c += "http {\n  access_log " + dir + "/access.log;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c += std::string("  ") + t + "_temp_path " + dir + "/" + t + ";\n";
  c += "  keepalive_timeout 30s;\n  keepalive_requests 100000000;\n";
  c += "  server {\n    listen 127.0.0.1:" + std::to_string(kNginxPort) + " backlog=4096;\n";
  c += "    default_type \"application/json; charset=utf-8\";\n";
  c += "    location = /v1/gui-health {\n      add_header Cache-Control no-store;\n";
  c += "      return 200 '" + nginxText(healthBody) + "';\n    }\n";
  c += "    location = /v1/status {\n      add_header Cache-Control no-store;\n" + cors;
  c += "      return 200 '" + nginxText(statusBody) + "';\n    }\n";
  c += "  }\n}\n";
  return c;
}

void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int idleSeconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  constexpr int kIdleConnections = 5000;
  constexpr int kWaves = 5;

  const std::string nginx = findProgram("nginx");
  const std::string wrk = findProgram("wrk");
  if (nginx.empty() || wrk.empty()) {
    std::printf(
        "skipped: %s not installed (scripts/setup.sh --bench installs nginx-light and wrk)\n",
        nginx.empty() ? (wrk.empty() ? "nginx and wrk" : "nginx") : "wrk");
    return 0;
  }
  const rlim_t files = bench::raiseFileLimit();
  if (files < 2 * kIdleConnections + 100) {
    std::printf("skipped: %llu open files allowed, %d needed\n",
                static_cast<unsigned long long>(files), 2 * kIdleConnections + 100);
    return 0;
  }

  const fs::path self = fs::read_symlink("/proc/self/exe");
  char tmpl[] = "/tmp/zanto-vs-nginx-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string home = dir + "/home";
  fs::create_directories(home);
  bench::useSimulatedMac(home);

  // The agent's own simulated Mac, as in the tests, so that the tools its
  // server bridge runs are there (a failing start of a tool is not what a
  // Mac does, and costs the agent more than a run).
  const std::string macsim = (self.parent_path() / "macsim").string();
  if (fs::exists(macsim)) {
    const pid_t init = spawn({macsim, "init"}, dir + "/macsim.out");
    if (init > 0) ::waitpid(init, nullptr, 0);
  }
  const std::string agentBin = (self.parent_path() / "zanto_sorvane").string();
  Server agent{"agent", spawn({agentBin, "-background"}, dir + "/agent.out"), kAgentPort, {}};
  if (agent.pid < 0 || !waitAnswering(agent)) {
    std::printf("could not start the agent (see %s)\n", dir.c_str());
    stop(agent.pid, SIGTERM);
    return 1;
  }
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("load average at start: %s\n", load.c_str());

  // 4. The idle agent, before any load (and before the first request from a
  // page, whose pairing code notice starts the desktop lane).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idleRss0 = rssKiB(agent.pid);
  const auto sw0 = threadSwitches(agent.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const auto sw1 = threadSwitches(agent.pid);
  const long idleRss1 = rssKiB(agent.pid);
  // By thread name, so that the server bridge (whose loop retries pairing
  // every few seconds when no server answers, starting tools and requests)
  // shows apart from the local service and the rest of the agent.
  std::map<std::string, std::pair<int, long>> byName;  // threads, wake-ups
  long wakes = 0, serviceWakes = 0, otherWakes = 0;
  for (const auto& [tid, t] : sw1) {
    auto before = sw0.find(tid);
    const long w = t.switches - (before != sw0.end() ? before->second.switches : 0);
    auto& entry = byName[t.name];
    ++entry.first;
    entry.second += w;
    wakes += w;
    if (t.name.starts_with("http-"))
      serviceWakes += w;
    else if (t.name != "bridge")
      otherWakes += w;
  }
  std::printf("\nidle agent: %zu threads, %ld thread wake-ups in %d s, RSS %.1f -> %.1f MB\n",
              sw1.size(), wakes, idleSeconds, idleRss0 / 1024.0, idleRss1 / 1024.0);
  std::printf("  wake-ups by thread:");
  for (const auto& [name, e] : byName)
    std::printf(" %s x%d: %ld;", name.c_str(), e.first, e.second);
  std::printf("\n");
  const long bridgeWakes = wakes - serviceWakes - otherWakes;

  Server ng{"nginx", -1, kNginxPort, {}};
  // nginx answers with the agent's own bodies.
  const std::string healthBody = replyBody(kAgentPort, "/v1/gui-health", false);
  const std::string statusBody = replyBody(kAgentPort, "/v1/status", true);
  std::ofstream(dir + "/nginx.conf") << nginxConfig(dir, healthBody, statusBody);
  if (!healthBody.empty() && !statusBody.empty())
    ng.pid = spawn({nginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf", "-g",
                    "daemon off;"},
                   dir + "/nginx.out");
  auto cleanup = [&] {
    stop(ng.pid, SIGQUIT);
    stop(agent.pid, SIGTERM);
    fs::remove_all(dir);
  };
  if (ng.pid < 0 || !waitAnswering(ng) || replyBody(kNginxPort, "/v1/status", true) != statusBody) {
    std::printf("could not start the agent and nginx (see %s)\n", dir.c_str());
    stop(ng.pid, SIGQUIT);
    stop(agent.pid, SIGTERM);
    return 1;
  }
  ng.workers = childrenOf(ng.pid);
  // System calls are counted with perf where it can count them.
  std::string perf = findProgram("perf");
  if (!perf.empty()) {
    const std::string probe = dir + "/perf-probe.csv";
    runCapture(
        {perf, "stat", "-x,", "-o", probe, "-e", "raw_syscalls:sys_enter", "--", "/bin/true"});
    std::ifstream in(probe);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("raw_syscalls:sys_enter") == std::string::npos ||
        text.find("<not") != std::string::npos)
      perf.clear();
  }
  std::printf("\nnginx %s with %zu workers, wrk %s; system calls counted by %s\n", nginx.c_str(),
              ng.workers.size(), wrk.c_str(), perf.empty() ? "nothing" : perf.c_str());

  // 2 and 3. Idle keep-alive connections, then waves of them.
  std::printf("\nmemory, %d idle keep-alive connections (each answered once):\n", kIdleConnections);
  double perConn[2] = {0, 0};
  long startRss[2] = {0, 0}, endRss[2] = {0, 0};
  int index = 0;
  for (Server* s : {&agent, &ng}) {
    startRss[index] = s->rss();
    std::vector<long> after;
    for (int wave = 0; wave < kWaves; ++wave) {
      const long before = s->rss();
      auto fds = openIdle(*s, kIdleConnections, 2 + wave + 10 * index);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long open = s->rss();
      if (wave == 0) {
        perConn[index] = (open - before) * 1024.0 / std::max<std::size_t>(fds.size(), 1);
        std::printf("  %-5s %zu open: RSS %.1f -> %.1f MB, %.0f bytes per connection\n", s->name,
                    fds.size(), before / 1024.0, open / 1024.0, perConn[index]);
      }
      closeAll(fds);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      after.push_back(s->rss());
    }
    endRss[index] = after.back();
    std::printf("  %-5s RSS after each of %d waves of %d:", s->name, kWaves, kIdleConnections);
    for (long a : after) std::printf(" %.1f", a / 1024.0);
    std::printf(" MB (started at %.1f MB)\n", startRss[index] / 1024.0);
    ++index;
  }

  // 1. Throughput, agent and nginx by turns. Goals: the agent at 0.8x
  // nginx or better on /v1/gui-health and 0.6x on /v1/status with an
  // Origin, at every connection count, in the median of the rounds.
  struct Case {
    const char* path;
    bool origin;
    double goal;
  };
  const Case cases[] = {{"/v1/gui-health", false, 0.8}, {"/v1/status", true, 0.6}};
  const int connCounts[] = {16, 64, 256};
  runWrk(wrk, agent, "/v1/gui-health", false, 16, 1);  // warm-up
  runWrk(wrk, ng, "/v1/gui-health", false, 16, 1);
  std::printf("\nkeep-alive throughput, wrk -t2, %d s per run, %d rounds by turns (medians):\n",
              seconds, rounds);
  std::printf("  %-26s %10s %10s %6s %5s | %8s %8s | %7s %7s %7s %7s | %6s %s\n",
              "route, connections", "agent r/s", "nginx r/s", "ratio", "goal", "agent us",
              "nginx us", "a p50", "n p50", "a p99", "n p99", "load", "errors");
  bool allMet = true;
  std::vector<double> agentCpu[2], nginxCpu[2];
  for (std::size_t caseIndex = 0; caseIndex < std::size(cases); ++caseIndex) {
    const Case& c = cases[caseIndex];
    for (int conns : connCounts) {
      std::vector<double> ratio, arps, nrps, acpu, ncpu, ap50, np50, ap99, np99;
      long errors = 0;
      for (int round = 0; round < rounds; ++round) {
        Run a, n;
        if (round % 2 == 0) {
          a = runWrk(wrk, agent, c.path, c.origin, conns, seconds);
          n = runWrk(wrk, ng, c.path, c.origin, conns, seconds);
        } else {
          n = runWrk(wrk, ng, c.path, c.origin, conns, seconds);
          a = runWrk(wrk, agent, c.path, c.origin, conns, seconds);
        }
        errors += a.errors + n.errors;
        ratio.push_back(n.rps > 0 ? a.rps / n.rps : 0);
        arps.push_back(a.rps);
        nrps.push_back(n.rps);
        acpu.push_back(a.cpuMicros);
        ncpu.push_back(n.cpuMicros);
        ap50.push_back(a.p50);
        np50.push_back(n.p50);
        ap99.push_back(a.p99);
        np99.push_back(n.p99);
      }
      const std::string label =
          std::string(c.path) + (c.origin ? "+Origin" : "") + ", " + std::to_string(conns);
      const double r = median(ratio);
      const bool met = r >= c.goal;
      allMet = allMet && met;
      agentCpu[caseIndex].push_back(median(acpu));
      nginxCpu[caseIndex].push_back(median(ncpu));
      std::printf(
          "  %-26s %10.0f %10.0f %5.2fx %5s | %8.1f %8.1f | %7.3f %7.3f %7.3f %7.3f | %6.2f %ld\n",
          label.c_str(), median(arps), median(nrps), r, met ? "met" : "NOT", median(acpu),
          median(ncpu), median(ap50), median(np50), median(ap99), median(np99), loadAverage(),
          errors);
    }
  }
  std::printf(
      "  (r/s: requests per second; us: CPU microseconds per request; p50/p99 in ms; load: the "
      "machine's 1-minute load average as the row ended; goal: 0.80x on /v1/gui-health, 0.60x "
      "on /v1/status)\n");

  std::printf("\nsystem calls per request, one more %d s run of each (perf stat):\n", seconds);
  if (perf.empty()) std::printf("  not counted: perf is missing or cannot count system calls\n");
  for (const Case& c : cases) {
    for (int conns : connCounts) {
      if (perf.empty()) break;
      const std::string label =
          std::string(c.path) + (c.origin ? "+Origin" : "") + ", " + std::to_string(conns);
      std::printf("  %-26s", label.c_str());
      for (const Server* s : {&agent, &ng}) {
        const auto count = countSyscalls(perf, wrk, *s, c.path, c.origin, conns, seconds, dir);
        if (!count) {
          std::printf(" | %s n/a", s->name);
          continue;
        }
        std::printf(" | %s %.2f (", s->name, count->total);
        double named = 0;
        for (const char* name : kSyscallNames) {
          const double n = count->byName.count(name) ? count->byName.at(name) : 0;
          named += n;
          if (n >= 0.005) std::printf("%s %.2f, ", name, n);
        }
        std::printf("other %.2f)", std::max(0.0, count->total - named));
      }
      std::printf("\n");
    }
  }

  const long agentStart = startRss[0];
  std::printf("\nratios:\n");
  const double lineCost = logLineMicros(dir, 20000);
  std::printf("  throughput against the goals at every connection count: %s\n",
              allMet ? "met" : "NOT met");
  std::printf(
      "  one log line (a write to standard output, the file appended in batches) costs "
      "%.1f us of CPU here; per request the agent spends %.1f us on /v1/gui-health (one line) "
      "and %.1f us on /v1/status (two: \"BROWSER CONNECTED\" and the request line), nginx "
      "%.1f us (one write to its open access log)\n",
      lineCost, median(agentCpu[0]), median(agentCpu[1]), median(nginxCpu[1]));
  std::printf("  idle connection: agent %.0f bytes, nginx %.0f bytes, %.2fx (goal <= 2048 B): %s\n",
              perConn[0], perConn[1], perConn[1] > 0 ? perConn[0] / perConn[1] : 0,
              perConn[0] <= 2048 ? "met" : "NOT met");
  std::printf("  memory after %d waves: agent %+.1f MB, nginx %+.1f MB (goal within 10 MB): %s\n",
              kWaves, (endRss[0] - agentStart) / 1024.0, (endRss[1] - startRss[1]) / 1024.0,
              endRss[0] - agentStart <= 10 * 1024 ? "met" : "NOT met");
  const bool rssSteady = std::labs(idleRss1 - idleRss0) < 256;
  std::printf(
      "  idle agent, local service and other threads: %ld wake-ups, RSS %+.1f MB in %d s "
      "(goal: none, steady): %s\n",
      serviceWakes + otherWakes, (idleRss1 - idleRss0) / 1024.0, idleSeconds,
      serviceWakes + otherWakes == 0 && rssSteady ? "met" : "NOT met");
  std::printf(
      "  idle agent, server bridge: %ld wake-ups in %d s (its loop retries pairing every 5 s while "
      "no server answers: not silent by design)\n",
      bridgeWakes, idleSeconds);
  std::ifstream loadEnd("/proc/loadavg");
  std::getline(loadEnd, load);
  std::printf("load average at end: %s\n", load.c_str());
  cleanup();
  return 0;
}
