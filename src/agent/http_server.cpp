/*
 * Serves HTTP/1 on Boost.Asio: an accepted socket gets a coroutine on its own strand, which reads
 * a request, runs the handler inline or on a worker lane, and sends the buffered reply before it
 * turns to the next request. A handler may park its reply; the coroutine then waits until some
 * thread completes it or the client leaves. Server::serve starts the accept loop and the I/O
 * threads and blocks until shutdown or a lasting accept error. Server::shutdown gives active
 * exchanges a time limit, drops the remaining connections and stops the io_context. The tables of
 * connections and lanes are shared between threads, under a mutex each.
 */
#include "agent/http_server.h"

// GCC 12 misreads the allocation of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "agent/http_request_reader.h"
#include "agent/sys_error.h"
#include "agent/text.h"
#include "agent/worker_lane.h"
#include "platform/os.h"

namespace zanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- headers

std::string Headers::get(std::string_view name) const {
  // The first match wins, whatever its case. A missing header and an empty one both give an empty
  // string; has() tells them apart.
  for (const auto& [k, v] : items_)
    if (k.size() == name.size() && toLowerAscii(k) == toLowerAscii(name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k.size() == name.size() && toLowerAscii(k) == toLowerAscii(name)) return true;
  return false;
}

// Replaces every entry of that name in any case: after two add() calls for one name, set() leaves
// a single entry.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  items_.emplace_back(std::string(name), std::string(value));
}

// Keeps earlier entries of the same name, as a repeated field such as Set-Cookie needs; replyBytes
// sends them all.
void Headers::add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) {
    return kv.first.size() == name.size() && toLowerAscii(kv.first) == toLowerAscii(name);
  });
}

// Keys are compared after percent-decoding, so "%61=1" answers to the key "a"; with "a=1&a=2" the
// first value is returned. A query that does not parse gives an empty string, like a missing key.
std::string Request::queryValue(std::string_view key) const {
  auto params = boost::urls::parse_query(rawQuery);
  if (!params) return {};
  for (auto p : *params)
    if (p.key.decode() == key) return p.value.decode();
  return {};
}

// ---------------------------------------------------------------- listener

Result<std::unique_ptr<Listener>> Listener::open(std::string_view host, unsigned short port) {
  int fd = platform::streamSocket();
  if (fd < 0) return fail("socket: " + errnoText(errno));
  // Without SO_REUSEADDR a restarted agent could fail to bind while old connections on the port
  // are still in TIME-WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::string hostText(host);
  // inet_pton takes numeric addresses alone, so "localhost" is refused here. It needs a terminated
  // string, which a string_view does not promise, hence the copy.
  if (::inet_pton(AF_INET, hostText.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return fail("listen tcp " + hostText + ": invalid address");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("listen tcp " + hostText + ":" + std::to_string(port) +
                ": bind: " + errnoText(err));
  }
  return std::unique_ptr<Listener>(new Listener(fd));
}

Listener::~Listener() {
  close();
}

// Ownership passes to the caller. With fd_ at -1, neither close() nor the destructor closes a
// descriptor that the acceptor now owns.
int Listener::releaseFd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- replies

namespace {

// The writer a handler sees: headers, one status, body collected whole.
class BufferedWriter : public ResponseWriter {
 public:
  explicit BufferedWriter(std::function<std::shared_ptr<PendingReply>()> deferrer)
      : deferrer_(std::move(deferrer)) {}
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    // The first status stays. runGuarded and ParkedReply::complete rely on this when they try to
    // set 500 after an exception.
    if (status_ == 0) status_ = status;
  }
  std::size_t write(std::string_view data) override {
    // Body bytes settle the status: a writeHeader call after the first write has no effect.
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return data.size();
  }
  // The reply goes out whole the moment the handler returns.
  void flush() override {}
  std::shared_ptr<PendingReply> defer() override {
    // A second defer() returns the same pending reply; a new one would replace the one the
    // connection waits for.
    if (!pending_) pending_ = deferrer_();
    return pending_;
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  Headers& headers() { return headers_; }
  std::string& body() { return body_; }
  const std::shared_ptr<PendingReply>& pending() const { return pending_; }

 private:
  std::function<std::shared_ptr<PendingReply>()> deferrer_;
  std::shared_ptr<PendingReply> pending_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

using Strand = asio::strand<asio::io_context::executor_type>;
class ParkedReply;

// Request and reply live on the heap: a handler still running when the
// server goes away writes into memory that stays valid.
struct Exchange : std::enable_shared_from_this<Exchange> {
  // The writer's callback captures this, so an exchange must stay at its address; park() also
  // needs it to be owned by a shared_ptr.
  explicit Exchange(asio::any_io_executor s)
      : strand(std::move(s)), writer([this] { return park(); }) {}
  std::shared_ptr<PendingReply> park();

  asio::any_io_executor strand;
  Request request;
  BufferedWriter writer;
  // Null when the handler answered directly; runHandler looks at it once the handler has returned.
  std::shared_ptr<ParkedReply> parked;
};

// A parked request: the connection's coroutine waits on a timer of its
// strand, which the first completion cancels. It holds its exchange weakly,
// so a completion after the connection has gone writes nothing.
class ParkedReply : public PendingReply, public std::enable_shared_from_this<ParkedReply> {
 public:
  // The wake timer is set to the end of time, so the wait in sent() ends by cancellation and not
  // by expiry.
  ParkedReply(asio::any_io_executor strand, std::weak_ptr<Exchange> exchange)
      : strand_(std::move(strand)),
        exchange_(std::move(exchange)),
        wake_(strand_, Clock::time_point::max()) {}

  // May be called from any thread. The first of complete, the expiry and abandon takes completed_
  // under the mutex, and later ones do nothing. The callback and the hooks run outside the lock,
  // so they may call back into this object without a deadlock.
  void complete(std::function<void(ResponseWriter&)> write) override {
    std::vector<std::function<void(int, std::size_t)>> hooks;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return;
      completed_ = true;
      hooks.swap(hooks_);
      goneHooks_.clear();
    }
    // The lock also keeps the exchange alive while the callback writes, even if the session ends
    // meanwhile.
    auto exchange = exchange_.lock();
    if (!exchange) return;
    BufferedWriter& writer = exchange->writer;
    try {
      if (write) write(writer);
    } catch (...) {
      writer.writeHeader(500);
    }
    // The hooks see the finished status and body size; the bytes go to the socket later, from the
    // session.
    for (auto& hook : hooks) hook(writer.status(), writer.body().size());
    // Timers and ready_ belong to the strand, so a completing thread posts to it. Posting after
    // the write means the session wakes to a finished writer.
    asio::post(strand_, [self = shared_from_this()] {
      // Set before the cancel, which affects pending waits alone: a session that has not yet
      // reached sent() finds the flag and does not wait.
      self->ready_ = true;
      self->wake_.cancel();
      if (self->expiry_) self->expiry_->cancel();
    });
  }

  void expireAfter(std::chrono::milliseconds limit,
                   std::function<void(ResponseWriter&)> write) override {
    asio::post(strand_, [self = shared_from_this(), limit, write = std::move(write)]() mutable {
      // The reply may be completed before this post runs; a timer started now would have nothing
      // left to do.
      if (self->ready_) return;
      // A second call replaces the timer, and destroying the old one cancels its wait, so the
      // newer limit counts.
      self->expiry_ = std::make_unique<asio::steady_timer>(self->strand_, limit);
      self->expiry_->async_wait([self, write = std::move(write)](beast::error_code ec) mutable {
        // A cancelled wait arrives with an error and must not complete the reply.
        if (!ec) self->complete(std::move(write));
      });
    });
  }

  // Before completion the hook is queued; afterwards it runs at once on the caller's thread,
  // provided the exchange still exists.
  void whenWritten(std::function<void(int, std::size_t)> done) override {
    {
      std::lock_guard lock(mutex_);
      if (!completed_) {
        hooks_.push_back(std::move(done));
        return;
      }
    }
    if (auto exchange = exchange_.lock())
      done(exchange->writer.status(), exchange->writer.body().size());
  }

  // Queued while the reply is open, dropped once it was completed normally, and run at once if the
  // client has already left.
  void whenClientGone(std::function<void()> gone) override {
    {
      std::lock_guard lock(mutex_);
      if (!completed_) {
        goneHooks_.push_back(std::move(gone));
        return;
      }
      if (!abandoned_) return;
    }
    gone();
  }

  // The client went away first: nothing is written; the waiter is told.
  void abandon() {
    std::vector<std::function<void()>> gone;
    {
      std::lock_guard lock(mutex_);
      // A completion that came first wins: its reply is then sent, or fails in the session's
      // write.
      if (completed_) return;
      completed_ = true;
      abandoned_ = true;
      gone.swap(goneHooks_);
      // No reply will be written, so the hooks waiting for one are dropped.
      hooks_.clear();
    }
    for (auto& hook : gone) hook();
    asio::post(strand_, [self = shared_from_this()] {
      self->ready_ = true;
      self->wake_.cancel();
      if (self->expiry_) self->expiry_->cancel();
    });
  }

  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // On the strand: until completed, the connection waits here.
  asio::awaitable<void> sent() {
    while (!ready_) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::any_io_executor strand_;
  // Weak, because the exchange owns this object through parked; a shared_ptr back would keep both
  // alive for ever.
  std::weak_ptr<Exchange> exchange_;
  asio::steady_timer wake_;
  std::unique_ptr<asio::steady_timer> expiry_;
  bool ready_ = false;  // strand only
  // Guards the two flags and the two hook lists below; timers and ready_ are kept to the strand
  // instead.
  std::mutex mutex_;
  bool completed_ = false;
  bool abandoned_ = false;
  std::vector<std::function<void(int, std::size_t)>> hooks_;
  std::vector<std::function<void()>> goneHooks_;
};

std::shared_ptr<PendingReply> Exchange::park() {
  parked = std::make_shared<ParkedReply>(strand, weak_from_this());
  return parked;
}

struct Connection {
  // Guarded by connMutex. True from a request's first bytes until its reply is written; shutdown
  // waits for active connections and closes idle ones straight away.
  bool active = false;
  bool gone = false;  // set on the connection's strand when its session ends
  std::function<void()> close;
};

// An exception must not get past this point: on a lane the completion after it would not be
// posted, and the session would wait for ever.
void runGuarded(const Handler& handler, Exchange& exchange) {
  try {
    handler(exchange.writer, exchange.request);
  } catch (...) {
    exchange.writer.writeHeader(500);  // ignored when a status went out already
  }
}

// The whole reply, header and body, for one write: two small writes would
// meet the peer's delayed acknowledgement.
std::string replyBytes(BufferedWriter& writer, unsigned version, bool closeAfter, bool isHead) {
  const int status = writer.status();
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version};
  res.reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  // The handler's headers go in first, so the length and the keep-alive setting below override
  // what it may have set. insert keeps repeated names.
  for (const auto& [k, v] : writer.headers().items()) res.insert(k, v);
  // These statuses have no body by definition: a client would take body bytes for the start of the
  // next reply.
  const bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  if (bodyAllowed) res.content_length(writer.body().size());
  res.keep_alive(!closeAfter);
  std::ostringstream head;
  head << res.base();
  std::string wire = head.str();
  // For HEAD, a 5-byte body is announced as Content-Length: 5 but left out.
  if (bodyAllowed && !isHead) wire += writer.body();
  return wire;
}

}  // namespace

// ---------------------------------------------------------------- server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  PolicyLookup policy;
  ServerSettings settings;
  asio::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> shuttingDown{false};
  // Written before endServing takes serveMutex, so serve can read it after its wait without a
  // further lock.
  std::optional<Error> serveError;
  // The acceptor lives on its own strand: the accept loop and the close at
  // shutdown never touch it at the same time.
  Strand acceptStrand{asio::make_strand(ioc)};
  // Keeps ioc.run() from returning when nothing is pending; the I/O threads end through
  // ioc.stop().
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{ioc.get_executor()};
  std::mutex serveMutex;
  std::condition_variable serveCv;
  bool serveEnded = false;
  std::vector<std::thread> ioThreads;

  std::mutex laneMutex;
  // The transparent comparison lets laneFor search by string_view without building a string.
  std::map<std::string, std::shared_ptr<WorkerLane>, std::less<>> lanes;

  // Guards conns, nextConnId and each connection's active flag.
  std::mutex connMutex;
  std::condition_variable connCv;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::uint64_t nextConnId = 0;

  Impl(Handler h, PolicyLookup p, ServerSettings s)
      : handler(std::move(h)), policy(std::move(p)), settings(s) {}

  void endServing() {
    {
      std::lock_guard lock(serveMutex);
      // Changed under the mutex, so the waiter in serve cannot miss it between testing the flag
      // and going to sleep.
      serveEnded = true;
    }
    serveCv.notify_all();
  }

  // A lane is made at first use with the thread count of the route that asks first; a later route
  // of the same lane name shares it and its own laneThreads has no effect. The mutex is needed
  // because sessions on several I/O threads call this.
  std::shared_ptr<WorkerLane> laneFor(const RoutePolicy& route) {
    std::string_view name = route.lane.empty() ? std::string_view("shared") : route.lane;
    std::lock_guard lock(laneMutex);
    auto it = lanes.find(name);
    if (it == lanes.end())
      it = lanes.emplace(std::string(name), std::make_shared<WorkerLane>(route.laneThreads)).first;
    return it->second;
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> runHandler(std::shared_ptr<Exchange> exchange, const RoutePolicy& route,
                                   tcp::socket& socket);
};

namespace {

// Runs the handler on its lane and resumes the connection afterwards. Built
// outside the coroutine: GCC 12 mishandles lambda captures inside a
// co_await expression.
template <class Token>
auto asyncRunOnLane(std::shared_ptr<WorkerLane> lane, Handler* handler,
                    std::shared_ptr<Exchange> exchange, Token&& token) {
  auto initiation = [lane = std::move(lane), handler,
                     exchange = std::move(exchange)](auto completion) {
    // Counts as outstanding work on the session's executor while the handler runs on a thread the
    // io_context knows nothing of.
    auto work = asio::make_work_guard(asio::get_associated_executor(completion));
    lane->submit(
        [handler, exchange, completion = std::move(completion), work = std::move(work)]() mutable {
          runGuarded(*handler, *exchange);
          auto ex = asio::get_associated_executor(completion);
          // Posted, not called: the coroutine must resume on its strand, not on the lane's thread.
          asio::post(ex, std::move(completion));
        });
  };
  return asio::async_initiate<Token, void()>(std::move(initiation), token);
}

// While a reply is parked, a client that closes its end makes the socket
// readable with nothing to read: the reply is dropped at once. A socket
// closed by the shutdown ends the wait the same way. Strand only.
class LeaveWatch : public std::enable_shared_from_this<LeaveWatch> {
 public:
  LeaveWatch(tcp::socket& socket, std::shared_ptr<ParkedReply> parked)
      : socket_(socket), parked_(std::move(parked)) {}

  void arm() {
    // Waits for readability without reading, so bytes of a next request stay in the socket for the
    // session.
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](beast::error_code ec) { self->woke(ec); });
  }

  // Before the socket is used again or goes away.
  void stop() {
    // A wait that has already fired may still be queued after the cancel. It then sees this flag
    // and leaves the socket, which may be gone, alone.
    watching_ = false;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  void woke(beast::error_code ec) {
    if (!watching_) return;
    if (!ec) {
      // A look without waiting: the reactor may report readiness that an
      // earlier read has already used up.
      char byte = 0;
      beast::error_code peek, ignored;
      socket_.non_blocking(true, ignored);
      // Peeking leaves the byte for readMore. Nothing there yet means wait again, a byte means the
      // client is still there, and end of stream or another error counts as leaving.
      const std::size_t n =
          socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
      socket_.non_blocking(false, ignored);
      if (peek == asio::error::would_block || peek == asio::error::try_again) return arm();
      // Not armed again: the unread byte keeps the socket readable, so the wait would return at
      // once, over and over.
      if (n > 0 && !peek) return;  // a pipelined request: the client is still there
    }
    parked_->abandon();
  }

  tcp::socket& socket_;
  std::shared_ptr<ParkedReply> parked_;
  bool watching_ = true;
};

asio::awaitable<void> writeClosingError(beast::tcp_stream& stream, int status) {
  const std::string reply = closingErrorReply(status);
  // The request's own deadline may be nearly used up, so the error reply gets fresh time. The
  // result is ignored because the session closes next either way.
  stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> Server::Impl::runHandler(std::shared_ptr<Exchange> exchange,
                                               const RoutePolicy& route, tcp::socket& socket) {
  // An inline handler occupies an I/O thread, so one that blocks holds up other connections; such
  // work belongs on a lane.
  if (route.inlineHandler) {
    runGuarded(handler, *exchange);
  } else {
    co_await asyncRunOnLane(laneFor(route), &handler, exchange, asio::use_awaitable);
  }
  if (!exchange->parked) co_return;
  auto watch = std::make_shared<LeaveWatch>(socket, exchange->parked);
  watch->arm();
  co_await exchange->parked->sent();
  watch->stop();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    // A strand for each socket keeps a session's callbacks from running at the same time, whatever
    // the number of I/O threads.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Shutdown closes the acceptor, which ends the pending accept with an error; that is a
      // normal end.
      if (shuttingDown) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::interrupted) {
        // A shortage of descriptors can last until connections close, and retrying at once would
        // spin. The pause doubles from 5 ms through 10, 20 and so on to 640, then stays at 1000
        // until an accept succeeds.
        asio::steady_timer t(ioc, backoff);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      serveError = Error("accept tcp 127.0.0.1: " + ec.message());
      // No new connections; those already open are served to their end.
      endServing();
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    platform::preventSigpipe(socket.native_handle());
    // Taken before the socket is moved into session(), since the order in which arguments are
    // evaluated is not fixed.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
  const auto connectionStart = Clock::now();
  beast::tcp_stream stream(std::move(socket));
  auto conn = std::make_shared<Connection>();
  std::uint64_t id;
  {
    std::lock_guard lock(connMutex);
    id = nextConnId++;
    auto ex = stream.get_executor();
    // Callable from any thread: the work is posted to the strand. stream lives in the session's
    // frame, so the reference may be used only while the weak pointer locks and gone is still
    // false.
    conn->close = [&stream, ex, weak = std::weak_ptr<Connection>(conn)] {
      asio::post(ex, [&stream, weak] {
        auto alive = weak.lock();
        if (!alive || alive->gone) return;
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
      });
    };
    conns.emplace(id, conn);
  }
  auto setActive = [&](bool active) {
    {
      std::lock_guard lock(connMutex);
      conn->active = active;
    }
    connCv.notify_all();
  };
  const ReadLimits limits{.headerBytes = settings.maxHeaderBytes};
  const auto strand = co_await asio::this_coro::executor;

  beast::flat_buffer buffer;
  bool first = true;
  // Reads more bytes into the buffer; false when the peer is gone or late.
  auto readMore = [&]() -> asio::awaitable<bool> {
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(8192), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    buffer.commit(n);
    co_return true;
  };
  auto pending = [&] {
    return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  };
  // Whatever goes wrong inside, the connection is closed and forgotten below.
  try {
    for (;;) {
      if (shuttingDown) break;
      // The first request's header is due within the header time of the
      // connection's start; a later one's within that time of its first byte,
      // which may take the idle time to come.
      if (first) stream.expires_at(connectionStart + settings.readHeaderTimeout);
      // Bytes left over from the last read may already hold a pipelined request; waiting for more
      // could then stall it until the idle time ends.
      if (buffer.size() == 0) {
        if (!first) stream.expires_after(settings.idleTimeout);
        if (!co_await readMore()) break;
      }
      // With a header time of 10 s and a first byte after 4 s, a new connection has 6 s left for
      // its header; a later request gets the full 10 s.
      const auto start = first ? connectionStart : Clock::now();
      first = false;
      setActive(true);

      RequestReader reader(limits);
      stream.expires_at(start + settings.readHeaderTimeout);
      bool readable = true;
      for (;;) {
        // put returns how many bytes it used. The others, part of a body or a next request, stay
        // in the buffer.
        buffer.consume(reader.put(pending()));
        if (reader.errorStatus() != 0 || reader.headerDone()) break;
        if (!co_await readMore()) {
          readable = false;
          break;
        }
      }
      if (!readable) break;
      // After a malformed request the start of the next one is unknown, so the connection closes
      // with the error reply.
      if (reader.errorStatus() != 0) {
        co_await writeClosingError(stream, reader.errorStatus());
        break;
      }
      const auto headerDone = Clock::now();
      auto exchange = std::make_shared<Exchange>(strand);
      // The path is known once the header is read, and keepBody must be set before body bytes are
      // put.
      const RoutePolicy route = policy ? policy(reader.request().path) : RoutePolicy{};
      reader.keepBody(route.bodyLimit);

      // The body is read to its end within the request time; only the route's
      // share of it is kept.
      stream.expires_at(start + settings.readTimeout);
      // Such a client may hold its body back until it sees the interim reply, so this comes before
      // the body loop.
      if (reader.expectsContinue()) {
        std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(cont),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)cn;
        if (cec) break;
      }
      while (!reader.done() && reader.errorStatus() == 0) {
        // Buffered bytes go first: the whole body may have arrived with the header, and a read
        // would then wait for nothing.
        if (buffer.size() > 0) buffer.consume(reader.put(pending()));
        if (reader.done() || reader.errorStatus() != 0) break;
        if (!co_await readMore()) {
          readable = false;
          break;
        }
      }
      if (!readable) break;
      if (reader.errorStatus() != 0) {
        co_await writeClosingError(stream, reader.errorStatus());
        break;
      }
      exchange->request = std::move(reader.request());
      const bool keepAlive = reader.keepAlive();
      const unsigned version = reader.version();

      // The stream's deadline covers its own reads and writes, not the handler, which may run past
      // it; the write below sets a new one.
      co_await runHandler(exchange, route, stream.socket());
      if (exchange->parked && exchange->parked->abandoned()) break;
      BufferedWriter& writer = exchange->writer;
      const bool closeAfter =
          !keepAlive || shuttingDown || beast::iequals(writer.headers().get("Connection"), "close");
      const std::string wire =
          replyBytes(writer, version, closeAfter, exchange->request.method == "HEAD");
      // The write time counts from the end of the header, but at least 5 s remain. With 10 s and a
      // handler of 12 s, the limit is 17 s after the header; with a handler of 2 s it stays at 10.
      stream.expires_at(
          std::max(headerDone + settings.writeTimeout, Clock::now() + std::chrono::seconds(5)));
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(wire),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) break;
      setActive(false);
      if (closeAfter) break;
    }
  } catch (...) {
  }
  {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
  {
    std::lock_guard lock(connMutex);
    // Set on the strand before the frame and its stream are destroyed, so a close posted earlier
    // but run later returns without touching them.
    conn->gone = true;
    // Erasing also ends the wait in shutdown for sessions that broke off while still marked
    // active.
    conns.erase(id);
  }
  connCv.notify_all();
}

Server::Server(Handler handler, PolicyLookup policy, ServerSettings settings)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(policy), settings)) {}

Server::~Server() {
  // Stopping makes run() return so that the joins can end. A Server must not be destroyed on one
  // of its own I/O threads, which would be joining itself.
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads)
    if (t.joinable()) t.join();
}

// Works once: the listener gives up its descriptor, and after a shutdown neither the io_context
// nor serveEnded is reset.
Status Server::serve(Listener& listener) {
  beast::error_code ec;
  impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->acceptStrand);
  impl_->acceptor->assign(tcp::v4(), listener.releaseFd(), ec);
  if (ec) return fail("serve: " + ec.message());
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  for (std::size_t i = 0; i < std::max<std::size_t>(impl_->settings.ioThreads, 1); ++i)
    impl_->ioThreads.emplace_back([impl = impl_] { impl->ioc.run(); });
  std::unique_lock lock(impl_->serveMutex);
  impl_->serveCv.wait(lock, [this] { return impl_->serveEnded; });
  // After an accept error serve returns while the I/O threads go on with open connections; an
  // error during shutdown is not reported.
  if (impl_->serveError && !impl_->shuttingDown) return fail(*impl_->serveError);
  return {};
}

bool Server::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Set before the table is examined, so a session finishing its reply closes instead of taking
  // another request.
  impl_->shuttingDown = true;
  asio::post(impl_->acceptStrand, [impl = impl_] {
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
  });
  std::unique_lock lock(impl_->connMutex);
  for (auto& [id, conn] : impl_->conns)
    if (!conn->active) conn->close();
  // The wait releases connMutex, which sessions need to report that they are done. False means the
  // limit passed with a connection still active.
  const bool done = impl_->connCv.wait_until(lock, deadline, [this] {
    for (auto& [id, conn] : impl_->conns)
      if (conn->active) return false;
    return true;
  });
  // Whatever is still open, idle or not, is dropped now.
  for (auto& [id, conn] : impl_->conns) conn->close();
  // The closes were merely posted; this gives the sessions up to 200 ms to run to their end before
  // the io_context stops.
  impl_->connCv.wait_until(lock, Clock::now() + std::chrono::milliseconds(200),
                           [this] { return impl_->conns.empty(); });
  lock.unlock();
  impl_->ioc.stop();
  impl_->endServing();
  return done;
}

std::size_t Server::threadCount() const {
  std::size_t total = impl_->settings.ioThreads;
  std::lock_guard lock(impl_->laneMutex);
  // A lane joins the sum once laneFor has made it, so the total can grow as routes are first used.
  for (const auto& [name, lane] : impl_->lanes) total += lane->threads();
  return total;
}

}  // namespace zanto::http
