#pragma once
// A small HTTP(S) server and a CONNECT proxy on 127.0.0.1 for the transport
// tests: every request is recorded, and each reply can be scripted as an
// answer or as a fault (reset, close without reply, hang, body cut short).
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certs.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zanto::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first header of that name, without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  enum class Kind {
    Answer,   // status and body
    Reset,    // the connection reset, no reply
    Close,    // the connection closed, no reply
    Hang,     // no reply until the client gives up
    CutBody,  // status, then fewer body bytes than announced
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body = R"({"ok":true})";

  static Reply answer(int status, std::string body) {
    return {Kind::Answer, status, std::move(body)};
  }
  static Reply fault(Kind kind) { return {kind, 200, R"({"ok":true})"}; }
};

// Accepts connections and hands each to a thread of its own.
class TestListener {
 public:
  TestListener();
  virtual ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  int port() const { return port_; }

 protected:
  // Starts accepting; call at the end of the derived constructor.
  void start();
  // Stops accepting and ends every connection; call first in the derived
  // destructor.
  void stop();
  bool stopping() const { return stopping_; }
  virtual void handle(int fd) = 0;

 private:
  void acceptLoop();

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
  std::set<int> open_;
};

class TestHttpServer final : public TestListener {
 public:
  // Plain HTTP, or HTTPS with this certificate and key.
  explicit TestHttpServer(std::optional<PemPair> tls = std::nullopt);
  ~TestHttpServer() override;

  // "http://host:port" or "https://host:port".
  std::string origin(const std::string& host = "127.0.0.1") const;
  // Replies for the next requests, in order; afterwards 200 {"ok":true}.
  void queue(std::vector<Reply> replies);
  std::vector<SeenRequest> requests() const;

 private:
  void handle(int fd) override;

  SSL_CTX* tls_ = nullptr;
  mutable std::mutex mutex_;
  std::deque<Reply> queued_;
  std::vector<SeenRequest> seen_;
};

class ConnectProxy final : public TestListener {
 public:
  ConnectProxy();
  ~ConnectProxy() override;

  std::string url() const;
  // The request line of every request it received ("CONNECT host:port HTTP/1.1").
  std::vector<std::string> requestLines() const;

 private:
  void handle(int fd) override;

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zanto::testing
