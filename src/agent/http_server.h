#pragma once
// The local HTTP/1.1 server: asynchronous connections on a few I/O threads,
// handlers on a bounded pool of worker threads, so a slow client or a handler
// that waits for minutes never holds up the others.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/error.h"

namespace zanto::http {

// Header set with names compared without regard to case.
class Headers {
 public:
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;
  std::string target;    // as sent
  std::string path;      // decoded path, no query
  std::string rawQuery;  // undecoded, without "?"
  Headers headers;
  std::string body;  // at most the route's body limit; the rest is read and dropped

  std::string header(std::string_view name) const { return headers.get(name); }
  // First value of a query parameter, decoded; empty when absent.
  std::string queryValue(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual std::size_t write(std::string_view data) = 0;
  virtual void flush() = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// What the server must know about a path before the handler runs.
struct RoutePolicy {
  std::size_t bodyLimit = 0;   // bytes of body kept for the handler
  bool inlineHandler = false;  // cheap and never blocking: answered on the I/O thread
};
using PolicyLookup = std::function<RoutePolicy(std::string_view path)>;

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{150000};
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t ioThreads = 2;
  std::size_t maxWorkers = 256;
};

// A listening socket opened before the server is built.
class Listener {
 public:
  // Binds and listens on host:port with address reuse; fails when taken.
  static Result<std::unique_ptr<Listener>> open(std::string_view host, unsigned short port);
  ~Listener();
  int releaseFd();
  int fd() const { return fd_; }
  void close();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class Server {
 public:
  Server(Handler handler, PolicyLookup policy, ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections from the listener until shutdown; returns the error
  // that stopped serving, or nothing after a requested shutdown.
  Status serve(Listener& listener);

  // Stops accepting, closes idle connections and waits for requests in
  // progress up to the limit. Returns false when the limit passed first.
  bool shutdown(std::chrono::milliseconds limit);

  // Threads working for this server now (I/O and workers), for benchmarks.
  std::size_t threadCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zanto::http
