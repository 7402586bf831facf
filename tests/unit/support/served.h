/*
 * Runs a Server on a background thread for the life of one Served object and gives tests a minimal
 * HTTP client over raw sockets. The kernel picks the port, which the test reads from port() and
 * passes to connectTo or get. A request goes out through sendText, and readToEnd collects the raw
 * reply, head included, until the connection ends, after which bodyOf cuts off the head. Using
 * plain sockets lets a test send malformed or partial requests and see the exact bytes that come
 * back.
 */
#pragma once
// An HTTP server of the agent's kind on an ephemeral loopback port, and the
// plain-socket client calls the tests make to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_server.h"

namespace zanto::http {

// A server on an ephemeral loopback port, stopped at the end of the test.
class Served {
 public:
  Served(Handler handler, PolicyLookup policy, ServerSettings settings = {})
      : server_(std::move(handler), std::move(policy), settings) {
    auto listener = Listener::open("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_->fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the listener and port are set, because the thread uses the listener at
    // once.
    serving_ = std::thread([this] { (void)server_.serve(*listener_); });
  }
  ~Served() {
    // The thread works on server_ and listener_, so it has to be joined before these members are
    // destroyed.
    server_.shutdown(std::chrono::milliseconds(200));
    serving_.join();
  }
  unsigned short port() const { return port_; }
  Server& server() { return server_; }

 private:
  Server server_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  unsigned short port_ = 0;
};

// Returns a connected socket that the caller must close, or -1 when the connection fails. The
// receive limit keeps a silent server from hanging the test: a read gives up after 20 s.
inline int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the text, so the loop drops what was sent and goes on. An error
// ends it silently, and the test sees the effect in the reply.
inline void sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the peer closes (or 20 s pass).
inline std::string readToEnd(int fd) {
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

inline std::string get(unsigned short port, const std::string& path) {
  int fd = connectTo(port);
  // "Connection: close" asks the server to end the connection after its reply, which is the end
  // readToEnd waits for.
  sendText(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return readToEnd(fd);
}

inline std::string bodyOf(const std::string& reply) {
  // The blank line that ends the head is four bytes long, hence the + 4. A reply without one, such
  // as an empty one, gives an empty body.
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace zanto::http
