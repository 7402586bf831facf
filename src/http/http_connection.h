#pragma once
// Inside the local HTTP server: the state it shares and one connection.
//
// Each I/O thread runs an event loop of its own and serves the connections
// given to it, so a connection's steps never need a lock. An idle
// keep-alive connection holds a socket, one timer and a small inbox, and
// nothing else: the request and its reply exist only while one is under way.
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/worker_lane.h"
#include "http/http_reply.h"
#include "http/http_request_reader.h"
#include "http/http_server.h"

namespace zanto::http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

class Connection;
struct Exchange;

// One I/O thread: its loop and the connections it serves (its thread only).
struct Loop {
  asio::io_context ioc{1};
  asio::executor_work_guard<Executor> work{ioc.get_executor()};
  Connection* connections = nullptr;
  std::thread thread;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(Handler h, PolicyLookup p, ServerSettings s);
  ~ServerCore();

  Handler handler;
  PolicyLookup policy;
  ServerSettings settings;
  ReadLimits limits;
  std::atomic<bool> shuttingDown{false};

  // Shutdown waits for these to fall to zero.
  std::atomic<std::size_t> activeRequests{0};
  std::atomic<std::size_t> openConnections{0};
  std::mutex waitMutex;
  std::condition_variable waitCv;
  void requestStarted() { activeRequests.fetch_add(1, std::memory_order_relaxed); }
  void requestEnded();
  void connectionOpened();
  void connectionClosed();

  std::shared_ptr<WorkerLane> laneFor(const RoutePolicy& route);
  std::size_t laneThreads();

  // Freed memory goes back to the system once most of the connections that
  // needed it are gone.
  std::atomic<std::size_t> peakConnections{0};

  std::mutex laneMutex;
  std::map<std::string, std::shared_ptr<WorkerLane>, std::less<>> lanes;

  // Declared last: destroyed first, with the connections their loops hold.
  std::vector<std::unique_ptr<Loop>> loops;
};

class ParkedReply;

// One request and its reply; on the heap, so that a handler still running
// when its connection or the server is gone writes into memory that stays.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(std::weak_ptr<ServerCore> s, std::weak_ptr<Connection> c);
  std::shared_ptr<PendingReply> park();

  std::weak_ptr<ServerCore> core;
  std::weak_ptr<Connection> connection;
  Request request;
  BufferedWriter writer;
  RoutePolicy route;
  std::shared_ptr<ParkedReply> parked;
  // The completion that a parked reply gets when nothing came before.
  std::function<void(ResponseWriter&)> expiry;
  Clock::time_point expiryAt = Clock::time_point::max();
  std::string wire;  // reply bytes, while they are being sent
  // The client left before a lane took the request up: the handler is
  // skipped (one already running finishes, and its reply goes nowhere).
  std::atomic<bool> clientGone{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, Loop& loop, Socket socket);
  ~Connection();

  // These run on the connection's loop.
  void start();
  void close();
  bool active() const { return active_; }
  Connection* next() const { return next_; }

  // A parked reply was completed (posted to the loop).
  void parkedReady(const std::weak_ptr<Exchange>& target);
  // A parked reply asks for its expiry (posted to the loop).
  void armExpiry(const std::weak_ptr<Exchange>& target, std::chrono::milliseconds limit,
                 std::function<void(ResponseWriter&)> write);

  ServerCore& core() { return core_; }
  Loop& loop() { return loop_; }

 private:
  enum class Phase : unsigned char { Idle, Header, Body, Handling, Writing, Closing };

  void readMore();
  void onRead(const boost::system::error_code& ec, std::size_t n, bool intoInbox);
  void process(std::string_view data, bool fromInbox);
  void keepUnused(std::string_view data, std::size_t used, bool fromInbox);
  void beginRequest();
  void runHandler();
  void handlerReturned(const std::shared_ptr<Exchange>& exchange);
  void watchForLeave();
  void stopWatching();
  void onLeaveWatch(const boost::system::error_code& ec);
  void sendReply();
  void replySent();
  void sendClosingError(int status);
  void setDeadline(Clock::time_point at);
  void armTimer();
  void onTimer(const boost::system::error_code& ec);

  ServerCore& core_;
  Loop& loop_;
  Socket socket_;
  Timer timer_;
  Clock::time_point connected_;
  Clock::time_point started_;     // the current request's
  Clock::time_point headerDone_;  // the current request's
  Clock::time_point deadline_;    // when the current wait ends
  Clock::time_point timerAt_;     // when the timer fires next
  std::optional<RequestReader> reader_;
  std::shared_ptr<Exchange> exchange_;
  std::string pending_;  // bytes read and not used yet, when more than the inbox
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  Phase phase_ = Phase::Idle;
  bool first_ = true;
  bool active_ = false;
  bool closed_ = false;
  bool handlerDone_ = false;
  bool replyReady_ = false;
  bool watching_ = false;  // a parked reply's client is watched for leaving
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  unsigned char version_ = 11;
  // Most requests arrive whole in one small read.
  static constexpr std::size_t kInboxSize = 512;
  char inbox_[kInboxSize];
};

// A parked request (see PendingReply). It holds its connection weakly, so a
// completion after the connection has gone writes nothing.
class ParkedReply : public PendingReply, public std::enable_shared_from_this<ParkedReply> {
 public:
  ParkedReply(std::weak_ptr<ServerCore> core, std::weak_ptr<Connection> connection,
              std::weak_ptr<Exchange> exchange)
      : core_(std::move(core)),
        connection_(std::move(connection)),
        exchange_(std::move(exchange)) {}

  void complete(std::function<void(ResponseWriter&)> write) override;
  void expireAfter(std::chrono::milliseconds limit,
                   std::function<void(ResponseWriter&)> write) override;
  void whenWritten(std::function<void(int, std::size_t)> done) override;
  void whenClientGone(std::function<void()> gone) override;

  // The client went away (or the server closed the connection) before the
  // reply was completed: nothing is written and the waiter is told.
  void abandon();

 private:
  std::weak_ptr<ServerCore> core_;
  std::weak_ptr<Connection> connection_;
  std::weak_ptr<Exchange> exchange_;
  std::mutex mutex_;
  bool completed_ = false;
  bool abandoned_ = false;
  std::vector<std::function<void(int, std::size_t)>> hooks_;
  std::vector<std::function<void()>> goneHooks_;
};

}  // namespace zanto::http::detail
