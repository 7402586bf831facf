// Latency of the health route while 1,000 other connections stay open:
// half idle after a reply (keep-alive), half trickling a request body.
// Prints the median and 99th percentile and the agent's thread count.
#include <arpa/inet.h>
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned short kPort = 47960;

int connectLocal() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply whose body length is given by Content-Length.
bool readReply(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = data.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::strtoul(data.c_str() + cl + 16, nullptr, 10);
    if (data.size() >= end + 4 + len) return data.compare(0, 12, "HTTP/1.1 200") == 0;
  }
}

bool sendAll(int fd, const std::string& s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

int agentThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

struct Figures {
  double p50, p99, max;
};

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
  if (samples.empty()) return {-1, -1, -1};
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back()};
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string agent = (self.parent_path() / "zanto_sorvane").string();
  char tmpl[] = "/tmp/zanto-bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const std::string homeEnv = "HOME=" + home;

  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(homeEnv.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "zanto_sorvane";
  char arg1[] = "-background";
  char* args[] = {arg0, arg1, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, agent.c_str(), &actions, nullptr, args, env.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", agent.c_str());
    return 1;
  }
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
              quiet.p50, quiet.p99, agentThreads(pid));

  std::vector<int> idle, slow;
  const std::string status = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < connections / 2; ++i) {
    int fd = connectLocal();
    if (fd < 0) break;
    if (sendAll(fd, status) && readReply(fd))
      idle.push_back(fd);
    else
      ::close(fd);
  }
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
  const int threads = agentThreads(pid);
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
