#pragma once
// The local HTTP/1.1 server: asynchronous connections on a few I/O threads.
// Cheap routes are answered on the I/O threads themselves; every route that
// may block runs on a lane of its own (a few threads and a queue), so a slow
// kind of request never holds up another kind, and a handler that has to
// wait for an event parks its request instead of a thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "os/unique_fd.h"

namespace zanto::http {

// Header set with names compared without regard to case. Names and values
// are kept one after another in one buffer: a request's or a reply's fields
// cost two allocations, not two each.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  std::string get(std::string_view name) const;
  // The first value of name, as it is held here; empty when absent.
  std::string_view view(std::string_view name) const;
  bool has(std::string_view name) const;
  // Removes every field of that name, then adds the field at the end.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The fields in order (name, value): views valid until the set changes.
  class Iterator {
   public:
    Iterator(const Headers& headers, std::size_t index) : headers_(&headers), index_(index) {}
    Field operator*() const { return headers_->field(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    const Headers* headers_;
    std::size_t index_;
  };
  struct Fields {
    const Headers& headers;
    Iterator begin() const { return Iterator(headers, 0); }
    Iterator end() const { return Iterator(headers, headers.slots_.size()); }
  };
  Fields items() const { return Fields{*this}; }
  std::size_t size() const { return slots_.size(); }
  // At least the bytes of all names and values.
  std::size_t textBytes() const { return text_.size(); }

 private:
  struct Slot {
    std::size_t at;
    std::size_t nameSize;
    std::size_t valueSize;
  };
  Field field(std::size_t index) const {
    const Slot& s = slots_[index];
    const std::string_view text(text_);
    return {text.substr(s.at, s.nameSize), text.substr(s.at + s.nameSize, s.valueSize)};
  }

  std::string text_;
  std::vector<Slot> slots_;
};

struct Request {
  std::string method;
  std::string target;    // as sent
  std::string path;      // decoded path, no query
  std::string rawQuery;  // undecoded, without "?"
  Headers headers;
  std::string body;  // at most the route's body limit; the rest is read and dropped

  std::string header(std::string_view name) const { return headers.get(name); }
  // The same without a copy, valid while the request is.
  std::string_view headerView(std::string_view name) const { return headers.view(name); }
  // First value of a query parameter, decoded; empty when absent.
  std::string queryValue(std::string_view key) const;
};

class ResponseWriter;

// A reply that a handler finishes later, while no thread waits for it.
//
// A handler that must wait for an event (a long poll, say) calls defer() on
// its writer and returns at once; the connection keeps the request parked.
// Later, from any thread, one complete() call writes and sends the reply:
//
//   auto pending = w.defer();
//   pending->expireAfter(110s, [](ResponseWriter& w) { writeJSON(w, 200, idle); });
//   watch.signal->onFire([pending] {
//     pending->complete([](ResponseWriter& w) { writeJSON(w, 200, changed); });
//   });
//
// Only the first completion counts, whether the callback's or the timer's.
class PendingReply {
 public:
  virtual ~PendingReply() = default;
  // Runs write on the reply's writer, then sends the reply; any thread.
  virtual void complete(std::function<void(ResponseWriter&)> write) = 0;
  // Completes with write when nothing completed the reply within limit.
  virtual void expireAfter(std::chrono::milliseconds limit,
                           std::function<void(ResponseWriter&)> write) = 0;
  // Runs once the reply is written, before it is sent, with its status and
  // body size, on the thread that completed it; the request log uses it.
  virtual void whenWritten(std::function<void(int status, std::size_t bytes)> done) = 0;
  // Runs once when the client goes away (or the server shuts down) before
  // anything completed the reply: no reply is written then, and later
  // completions do nothing. A waiter uses it to drop what it registered.
  virtual void whenClientGone(std::function<void()> gone) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual std::size_t write(std::string_view data) = 0;
  virtual void flush() = 0;
  // Parks the request (see PendingReply); nullptr where the writer cannot.
  virtual std::shared_ptr<PendingReply> defer() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// What the server must know about a path before the handler runs.
struct RoutePolicy {
  std::size_t bodyLimit = 0;   // bytes of body kept for the handler
  bool inlineHandler = false;  // cheap and never blocking: answered on the I/O thread
  // Other routes run on a lane: laneThreads threads and a queue that holds
  // waiting requests as memory. Routes naming the same lane (a string
  // literal) share it; the router gives an unnamed route a lane of its own.
  std::string_view lane = {};
  std::size_t laneThreads = 4;
};
using PolicyLookup = std::function<RoutePolicy(std::string_view path)>;

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{150000};
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t ioThreads = 2;
};

// A listening socket opened before the server is built.
class Listener {
 public:
  // Binds and listens on host:port with address reuse; fails when taken.
  static Result<std::unique_ptr<Listener>> open(std::string_view host, unsigned short port);
  ~Listener();
  int releaseFd();
  int fd() const { return fd_.get(); }
  void close();

 private:
  explicit Listener(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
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

  // After the shutdown: waits for the handlers still running on the lanes
  // until `deadline` and joins the lanes' threads. False when a handler
  // still ran then; its thread is let go.
  bool stopLanes(std::chrono::steady_clock::time_point deadline);

  // Threads working for this server now (I/O and lanes), for tests and
  // benchmarks.
  std::size_t threadCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zanto::http
