#pragma once
// What the local-service benchmarks share: loopback connections, whole
// replies read by their Content-Length, and the agent started beside the
// benchmark with its figures read back. A header: every .cpp file here is a
// program of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

constexpr unsigned short kAgentPort = 47960;

// A connection to port on the loopback, Nagle off. sourceHost: the last
// part of the 127.0.0.x address it comes from (0: the system's choice).
// recvTimeoutSeconds: how long a read may wait (0: for ever).
inline int connectLoopback(unsigned short port, int sourceHost = 0, int recvTimeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (sourceHost != 0) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000000u | static_cast<unsigned>(sourceHost));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (recvTimeoutSeconds > 0) {
    timeval limit{recvTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// One whole reply, framed by Content-Length (nginx writes it in lower
// case); empty when the connection ends or the read fails first.
inline std::string readReply(int fd) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    data.append(buf, static_cast<size_t>(n));
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = data.find("Content-Length: ");
    if (cl == std::string::npos) cl = data.find("content-length: ");
    size_t len = cl == std::string::npos ? 0 : std::strtoul(data.c_str() + cl + 16, nullptr, 10);
    if (data.size() >= end + 4 + len) return data;
  }
}

inline bool isOK(const std::string& reply) {
  return reply.compare(0, 12, "HTTP/1.1 200") == 0;
}

// As many open files as the hard limit allows: the benchmarks hold
// thousands of connections. Returns the limit asked for.
inline rlim_t raiseFileLimit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// Starts the agent at path in the background with the environment env, its
// standard output dropped; -1 when it cannot start.
inline pid_t spawnAgent(const std::string& path, char* const env[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "zanto_sorvane";
  char arg1[] = "-background";
  char* args[] = {arg0, arg1, nullptr};
  pid_t pid;
  const bool started = posix_spawn(&pid, path.c_str(), &actions, nullptr, args, env) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

// The thread count of a process, -1 when it cannot be read.
inline int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

}  // namespace bench
