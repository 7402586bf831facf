// Raw bytes on a connection to the local HTTP server, as any local process
// may send them: pipelined requests, "Expect: 100-continue", keep-alive and
// close, bodies by length or in chunks, a client that stops sending half way.
// The server runs in this process on a loopback port with short time-outs.
// What comes back must be a clean sequence of replies: an interim 100 only
// where the input asked for it, never more final replies than the input had
// requests, nothing after a reply that closes, never a server error; and the
// server must go on answering afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_server.h"
#include "http/router.h"

namespace {

using namespace std::chrono_literals;
namespace http = zanto::http;

struct Running {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Listener> listener;
  std::thread serving;
  unsigned short port = 0;
};

void echo(http::ResponseWriter& w, const http::Request& r) {
  w.write(r.method + " " + r.path + " " + std::to_string(r.body.size()));
}

Running& running() {
  static Running* s = [] {
    auto* run = new Running;
    run->router.handle("/echo", echo, {.bodyLimit = 64, .inlineHandler = true});
    run->router.handle("/lane", echo, {.bodyLimit = 64, .laneThreads = 1});
    run->router.handle("/park",
                       [](http::ResponseWriter& w, const http::Request&) {
                         w.defer()->expireAfter(
                             2ms, [](http::ResponseWriter& out) { out.write("parked"); });
                       },
                       {.bodyLimit = 64, .inlineHandler = true});
    http::ServerSettings settings;
    settings.readHeaderTimeout = 60ms;
    settings.readTimeout = 60ms;
    settings.writeTimeout = 1000ms;
    settings.idleTimeout = 60ms;
    settings.maxHeaderBytes = 8192;
    run->server = std::make_unique<http::Server>(
        [run](http::ResponseWriter& w, const http::Request& r) { run->router.serve(w, r); },
        [run](std::string_view p) { return run->router.policyFor(p); }, settings);
    auto listener = http::Listener::open("127.0.0.1", 0);
    if (!listener) std::abort();
    run->listener = std::move(*listener);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(run->listener->fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    run->port = ntohs(addr.sin_port);
    run->serving = std::thread([run] { (void)run->server->serve(*run->listener); });
    run->serving.detach();
    return run;
  }();
  return *s;
}

int connectToServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(running().port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) std::abort();
  return fd;
}

// Everything the server sends until it closes; a server that neither
// answers nor closes within its own time-outs is a finding.
struct Received {
  std::string bytes;
  bool reset = false;  // the server closed with input left unread
};

Received exchange(std::string_view sent, bool halfClose) {
  int fd = connectToServer();
  for (std::string_view rest = sent; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (n <= 0) break;                      // the server closed after an error reply
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  Received got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got.reset = errno == ECONNRESET;
      if (got.reset) break;
      std::abort();  // still open after its time-outs
    }
    got.bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Closed with a reset: thousands of runs a minute would otherwise use up
  // the loopback's ports in TIME-WAIT.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return got;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Checks the replies one by one; aborts on anything out of shape.
void checkReplies(const Received& received, std::string_view sent) {
  std::string_view got = received.bytes;
  const std::string asked = lower(sent);
  const bool continueAsked = asked.find("100-continue") != std::string::npos;
  const bool headAsked = sent.find("HEAD ") != std::string_view::npos;
  const std::size_t requests = count(sent, "HTTP/1.");
  std::size_t finals = 0;
  bool closed = false;
  while (!got.empty()) {
    if (closed) std::abort();  // bytes after a reply that closed
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos && received.reset) return;  // cut by the reset
    if (end == std::string_view::npos || !got.starts_with("HTTP/1.")) std::abort();
    const std::string_view head = got.substr(0, end + 2);
    if (head.size() < 12 || head[8] != ' ') std::abort();
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status < 100 || status > 599 || status >= 500) std::abort();
    const std::string headLower = lower(head);
    std::size_t length = 0;
    if (auto at = headLower.find("\r\ncontent-length: "); at != std::string::npos)
      length = std::strtoul(headLower.c_str() + at + 18, nullptr, 10);
    // The reply to HEAD names the length of a body it does not carry.
    const std::string_view after = got.substr(end + 4);
    if (headAsked && (after.empty() || after.starts_with("HTTP/1."))) length = 0;
    if (got.size() < end + 4 + length) {
      if (received.reset) return;  // the reset may cut the last reply
      std::abort();                // a reply cut short
    }
    got.remove_prefix(end + 4 + length);
    if (status == 100) {
      if (!continueAsked) std::abort();
      continue;
    }
    ++finals;
    closed = headLower.find("\r\nconnection: close\r\n") != std::string::npos;
  }
  if (finals > requests + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::size_t runs = 0;
  if (size == 0) return 0;
  const bool halfClose = data[0] & 1;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkReplies(exchange(sent, halfClose), sent);
  // Now and then: the server still serves a plain request at once.
  if (++runs % 32 == 0) {
    const std::string reply =
        exchange("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false).bytes;
    if (!reply.starts_with("HTTP/1.1 200 ") || !reply.ends_with("GET /echo 0")) std::abort();
  }
  return 0;
}
