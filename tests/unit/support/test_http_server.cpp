/*
 * Provides loopback servers for client tests: an HTTP or HTTPS server that plays back queued
 * replies, faults included, and a CONNECT proxy that tunnels to local ports. TestListener owns the
 * listening socket, an accept thread and one handler thread per connection; each server supplies
 * handle(fd), which serves one connection and leaves closing the descriptor to the accept code.
 * One mutex guards the descriptors, threads, queued replies and recorded requests. The servers
 * call start() once their own members are ready and stop() first in their destructors, so no
 * handler outlives the state it uses.
 */
#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "core/text.h"

namespace zanto::testing {
namespace {

// Checked before each read, so a head may exceed it by at most one chunk of 4096 bytes before it
// is given up.
constexpr std::size_t kMaxHead = 64 * 1024;

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, which boundPort reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("bind");
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Writes to a peer that went away fail with EPIPE instead of killing the
// test process.
void blockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so the flag used on the plain path would
  // not cover TLS.
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One connection, plain or TLS.
class Stream {
 public:
  // Takes ownership of the SSL object but not of the descriptor; a null ssl means a plain
  // connection.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  long read(char* buf, std::size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void closeNotify() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads up to the end of the head; the bytes after it stay in `rest`.
bool readHead(Stream& s, std::string& head, std::string& rest) {
  std::string buf;
  char chunk[4096];
  // The whole buffer is searched again after each read, since the blank line may be split between
  // two chunks.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > kMaxHead) return false;
    long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t end = buf.find("\r\n\r\n") + 4;
  head = buf.substr(0, end);
  rest = buf.substr(end);
  return true;
}

SeenRequest parseHead(const std::string& head) {
  SeenRequest r;
  auto lines = splitLines(head);
  if (lines.empty()) return r;
  std::string_view first = trimSpace(lines[0]);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
  // the target the 2 from position 4, "/a".
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  r.method = std::string(first.substr(0, sp1));
  r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    // Skips the blank line that ends the head, along with anything else that has no colon.
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trimSpace(line.substr(colon + 1))));
  }
  return r;
}

// Whether the peer has closed the connection, after waiting up to 50 ms.
bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte in place, so looking does not consume data. A result of 0 is an
  // orderly close, a negative one an error; both count as closed.
  if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return true;
  // Unread data makes poll return at once, so without this pause the caller's loop would spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return false;
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") + "\r\n";
}

}  // namespace

// Header names match without regard to case, and the first of several equal ones wins. A missing
// header gives an empty string, as an empty one does; hasHeader tells them apart.
std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool SeenRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

TestListener::TestListener() {
  // The socket already listens here, so the port is known and early clients wait in the backlog
  // until start().
  listenFd_ = listenLoopback();
  port_ = boundPort(listenFd_);
  if (::pipe(wakePipe_) != 0) throw std::runtime_error("pipe");
}

TestListener::~TestListener() {
  stop();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

void TestListener::start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void TestListener::stop() {
  // Only the first call does the work, so a derived destructor and the base one can both call it.
  if (stopping_.exchange(true)) return;
  (void)::write(wakePipe_[1], "x", 1);
  // Once the accept thread is gone no new handler can appear, so the list taken below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard g(mutex_);
    // Wakes handlers blocked on a socket. The descriptors are only shut down here; each handler
    // still closes its own.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    handlers.swap(handlers_);
  }
  // Joined outside the lock, because each handler takes the mutex as it finishes and would
  // otherwise deadlock with this thread.
  for (auto& t : handlers) t.join();
}

void TestListener::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard g(mutex_);
    // Registered under the same lock as the thread itself, so stop() sees both or neither.
    open_.insert(fd);
    handlers_.emplace_back([this, fd] {
      blockSigpipeInThisThread();
      handle(fd);
      // Erasing and closing under one lock keeps stop() from shutting down a number that the
      // system has since given to another connection.
      std::lock_guard g2(mutex_);
      open_.erase(fd);
      ::close(fd);
    });
  }
}

TestHttpServer::TestHttpServer(std::optional<PemPair> tls) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<BIO, decltype(&BIO_free)> c(
        BIO_new_mem_buf(tls->certificate.data(), int(tls->certificate.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> k(
        BIO_new_mem_buf(tls->privateKey.data(), int(tls->privateKey.size())), BIO_free);
    X509* cert = PEM_read_bio_X509(c.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr);
    if (!cert || !key || SSL_CTX_use_certificate(tls_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(tls_, key) != 1)
      throw std::runtime_error("server certificate");
    // The context holds its own references, so the local ones are released.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Comes last because handler threads read tls_ without a lock.
  start();
}

TestHttpServer::~TestHttpServer() {
  stop();
  if (tls_) SSL_CTX_free(tls_);
}

std::string TestHttpServer::origin(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port());
}

void TestHttpServer::queue(std::vector<Reply> replies) {
  std::lock_guard g(mutex_);
  for (auto& r : replies) queued_.push_back(std::move(r));
}

std::vector<SeenRequest> TestHttpServer::requests() const {
  std::lock_guard g(mutex_);
  return seen_;
}

void TestHttpServer::handle(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // A failed handshake, for instance when the client rejects the certificate, ends the
    // connection before any request is recorded and without using up a queued reply.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
  }
  Stream s(fd, ssl);
  std::string head, body;
  if (!readHead(s, head, body)) return;
  SeenRequest req = parseHead(head);
  // Without a Content-Length the text is empty and parses as 0, so the body is just what arrived
  // along with the head.
  const std::size_t length = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
  char chunk[16384];
  while (body.size() < length) {
    long n = s.read(chunk, sizeof chunk);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  req.body = std::move(body);
  Reply reply;
  {
    // Recording the request and taking its reply under one lock keeps them paired: the nth request
    // seen gets the nth reply queued. With the queue empty, a default Reply is used.
    std::lock_guard g(mutex_);
    seen_.push_back(req);
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    }
  }
  switch (reply.kind) {
    case Reply::Kind::Reset: {
      // With a linger time of zero, the later close sends a reset instead of an orderly end.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    case Reply::Kind::Close:
      return;
    case Reply::Kind::Hang:
      // Holds the connection open without answering until the client gives up or the server stops;
      // peerClosed paces the loop.
      while (!stopping() && !peerClosed(fd)) {
      }
      return;
    case Reply::Kind::Answer:
    case Reply::Kind::CutBody: {
      // A cut reply promises 100 bytes more than it sends: a 20-byte body is announced as 120. It
      // also skips the TLS close notice, so the client sees a broken transfer.
      const bool cut = reply.kind == Reply::Kind::CutBody;
      std::string out = statusLine(reply.status) +
                        "Content-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(reply.body.size() + (cut ? 100 : 0)) + "\r\n\r\n";
      // A HEAD reply announces the body's length but carries no body.
      if (req.method != "HEAD") out += reply.body;
      if (s.writeAll(out) && !cut) s.closeNotify();
      return;
    }
  }
}

ConnectProxy::ConnectProxy() {
  start();
}

ConnectProxy::~ConnectProxy() {
  stop();
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard g(mutex_);
  return lines_;
}

void ConnectProxy::handle(int fd) {
  Stream client(fd, nullptr);
  std::string head, rest;
  if (!readHead(client, head, rest)) return;
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard g(mutex_);
    // Recorded before the request is judged, so refused ones are listed too.
    lines_.push_back(line);
  }
  SeenRequest req = parseHead(head);
  // The last colon is the one before the port: "localhost:8443" gives 8443.
  std::size_t colon = req.target.rfind(':');
  if (req.method != "CONNECT" || colon == std::string::npos) {
    client.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Every target is served on this machine: only the port is used.
  int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(req.target.substr(colon + 1))));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    client.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  client.writeAll("HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes the client sent right behind its CONNECT head already belong to the tunnel and would be
  // lost if not passed on.
  if (!rest.empty()) ::send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
  char buf[16384];
  while (!stopping()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    // The 50 ms limit lets an idle tunnel notice stopping().
    if (::poll(p, 2, 50) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!p[i].revents) continue;
      long n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // Index 1 - i is the other end, so data is relayed both ways by the same code. The tunnel
      // ends as soon as either side closes or fails.
      if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0)
        done = true;
    }
    if (done) break;
  }
  ::close(upstream);
}

}  // namespace zanto::testing
