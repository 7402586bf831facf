#include "http/http_connection.h"

#include <boost/beast/core/string.hpp>

#include "os/os.h"

namespace zanto::http::detail {

namespace {

// Bytes asked for at a time once a request is larger than the inbox.
constexpr std::size_t kReadChunk = 16384;

void runGuarded(const Handler& handler, Exchange& exchange) {
  try {
    handler(exchange.writer, exchange.request);
  } catch (...) {
    exchange.writer.writeHeader(500);  // ignored when a status went out already
  }
}

// A buffer that has held a large request is given back once it is empty.
void release(std::string& buffer) {
  if (buffer.capacity() > 64) std::string().swap(buffer);
}

}  // namespace

// ---------------------------------------------------------------- core

ServerCore::ServerCore(Handler h, PolicyLookup p, ServerSettings s)
    : handler(std::move(h)),
      policy(std::move(p)),
      settings(s),
      limits{.headerBytes = s.maxHeaderBytes} {
  for (std::size_t i = 0; i < std::max<std::size_t>(settings.ioThreads, 1); ++i)
    loops.push_back(std::make_unique<Loop>());
}

ServerCore::~ServerCore() {
  for (auto& loop : loops) loop->ioc.stop();
  for (auto& loop : loops)
    if (loop->thread.joinable()) loop->thread.join();
}

void ServerCore::requestEnded() {
  if (activeRequests.fetch_sub(1, std::memory_order_acq_rel) == 1 && shuttingDown) {
    { std::lock_guard lock(waitMutex); }
    waitCv.notify_all();
  }
}

void ServerCore::connectionOpened() {
  const std::size_t open = openConnections.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = peakConnections.load(std::memory_order_relaxed);
  while (open > peak && !peakConnections.compare_exchange_weak(peak, open)) {
  }
}

void ServerCore::connectionClosed() {
  const std::size_t open = openConnections.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (open == 0 && shuttingDown) {
    { std::lock_guard lock(waitMutex); }
    waitCv.notify_all();
  }
  // A wave of connections has mostly gone: what they used is given back
  // (a few milliseconds, now and then).
  std::size_t peak = peakConnections.load(std::memory_order_relaxed);
  if (peak >= 1024 && open < peak / 4 && peakConnections.compare_exchange_strong(peak, open))
    platform::releaseFreeMemory();
}

std::shared_ptr<WorkerLane> ServerCore::laneFor(const RoutePolicy& route) {
  std::string_view name = route.lane.empty() ? std::string_view("shared") : route.lane;
  std::lock_guard lock(laneMutex);
  auto it = lanes.find(name);
  if (it == lanes.end())
    it =
        lanes
            .emplace(std::string(name), std::make_shared<WorkerLane>(WorkerLane::Settings{
                                            .maxThreads = route.laneThreads, .threadName = "lane"}))
            .first;
  return it->second;
}

std::size_t ServerCore::laneThreads() {
  std::size_t total = 0;
  std::lock_guard lock(laneMutex);
  for (const auto& [name, lane] : lanes) total += lane->threads();
  return total;
}

// ---------------------------------------------------------------- exchange

Exchange::Exchange(std::weak_ptr<ServerCore> s, std::weak_ptr<Connection> c)
    : core(std::move(s)), connection(std::move(c)), writer([this] { return park(); }) {}

std::shared_ptr<PendingReply> Exchange::park() {
  parked = std::make_shared<ParkedReply>(core, connection, weak_from_this());
  return parked;
}

// ---------------------------------------------------------------- parked replies

void ParkedReply::complete(std::function<void(ResponseWriter&)> write) {
  std::vector<std::function<void(int, std::size_t)>> hooks;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    completed_ = true;
    hooks.swap(hooks_);
    goneHooks_.clear();
  }
  auto exchange = exchange_.lock();
  if (!exchange) return;
  BufferedWriter& writer = exchange->writer;
  try {
    if (write) write(writer);
  } catch (...) {
    writer.writeHeader(500);
  }
  for (auto& hook : hooks) hook(writer.status(), writer.body().size());
  // The core keeps the connection's loop alive while the wake-up is posted.
  auto core = core_.lock();
  auto conn = connection_.lock();
  if (!core || !conn) return;
  asio::post(conn->loop().ioc, [conn, target = exchange_] { conn->parkedReady(target); });
}

void ParkedReply::expireAfter(std::chrono::milliseconds limit,
                              std::function<void(ResponseWriter&)> write) {
  auto core = core_.lock();
  auto conn = connection_.lock();
  if (!core || !conn) return;
  asio::post(conn->loop().ioc,
             [conn, target = exchange_, limit, write = std::move(write)]() mutable {
               conn->armExpiry(target, limit, std::move(write));
             });
}

void ParkedReply::whenWritten(std::function<void(int, std::size_t)> done) {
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

void ParkedReply::whenClientGone(std::function<void()> gone) {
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

void ParkedReply::abandon() {
  std::vector<std::function<void()>> gone;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    completed_ = true;
    abandoned_ = true;
    gone.swap(goneHooks_);
    hooks_.clear();
  }
  for (auto& hook : gone) hook();
}

// ---------------------------------------------------------------- connection

Connection::Connection(ServerCore& core, Loop& loop, Socket socket)
    : core_(core),
      loop_(loop),
      socket_(std::move(socket)),
      timer_(loop.ioc.get_executor()),
      connected_(Clock::now()) {}

Connection::~Connection() = default;

void Connection::start() {
  next_ = loop_.connections;
  if (next_) next_->prev_ = this;
  loop_.connections = this;
  core_.connectionOpened();
  // The first request's header is due within the header time of the
  // connection's start.
  deadline_ = timerAt_ = connected_ + core_.settings.readHeaderTimeout;
  armTimer();
  if (core_.shuttingDown) {
    close();
    return;
  }
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  readMore();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::Closing;
  if (active_) {
    active_ = false;
    core_.requestEnded();
  }
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  socket_.close(ignored);
  if (prev_)
    prev_->next_ = next_;
  else if (loop_.connections == this)
    loop_.connections = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  watching_ = false;
  // Work queued for this request is dropped before it starts; a reply parked
  // by a handler still running is dropped when it returns.
  if (exchange_ && !handlerDone_) exchange_->clientGone = true;
  if (exchange_ && handlerDone_ && exchange_->parked) exchange_->parked->abandon();
  if (loop_.connections) {
    timer_.cancel();
  } else {
    // A cancelled wait leaves the loop's clock set for it, and an idle agent
    // would wake once more: a wait due now clears it.
    timer_.expires_at(Clock::now());
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {});
  }
  exchange_.reset();
  reader_.reset();
  std::string().swap(pending_);
  core_.connectionClosed();
}

// ---------------------------------------------------------------- deadlines

// One timer per connection, fired lazily: a deadline that moves later costs
// nothing (the timer fires, finds it moved and waits again); only one that
// moves earlier re-arms it.
void Connection::setDeadline(Clock::time_point at) {
  deadline_ = at;
  if (at < timerAt_) {
    timerAt_ = at;
    armTimer();
  }
}

void Connection::armTimer() {
  timer_.expires_at(timerAt_);
  timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onTimer(ec); });
}

void Connection::onTimer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || closed_) return;
  const auto now = Clock::now();
  if (phase_ == Phase::Handling && exchange_ && exchange_->expiry && now >= exchange_->expiryAt) {
    auto parked = exchange_->parked;
    auto write = std::move(exchange_->expiry);
    exchange_->expiry = nullptr;
    deadline_ = timerAt_ = Clock::time_point::max();
    armTimer();
    if (parked) parked->complete(std::move(write));
    return;
  }
  if (now < deadline_) {
    timerAt_ = deadline_;
    armTimer();
    return;
  }
  close();  // the peer took too long, or the reply could not be sent in time
}

// ---------------------------------------------------------------- reading

void Connection::readMore() {
  if (pending_.empty()) {
    socket_.async_read_some(
        asio::buffer(inbox_, kInboxSize),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->onRead(ec, n, true);
        });
    return;
  }
  const std::size_t old = pending_.size();
  pending_.resize(old + kReadChunk);
  socket_.async_read_some(
      asio::buffer(pending_.data() + old, kReadChunk),
      [self = shared_from_this(), old](const boost::system::error_code& ec, std::size_t n) {
        if (!self->closed_) self->pending_.resize(old + (ec ? 0 : n));
        self->onRead(ec, n, false);
      });
}

void Connection::onRead(const boost::system::error_code& ec, std::size_t n, bool intoInbox) {
  if (closed_) return;
  if (ec || n == 0) {
    close();
    return;
  }
  if (phase_ == Phase::Idle) beginRequest();
  if (intoInbox)
    process(std::string_view(inbox_, n), true);
  else
    process(pending_, false);
}

void Connection::beginRequest() {
  started_ = first_ ? connected_ : Clock::now();
  first_ = false;
  phase_ = Phase::Header;
  active_ = true;
  core_.requestStarted();
  reader_.emplace(core_.limits);
}

// Bytes not used yet wait in pending_ for more to arrive behind them.
void Connection::keepUnused(std::string_view data, std::size_t used, bool fromInbox) {
  if (fromInbox) {
    if (used < data.size()) pending_.assign(data.substr(used));
    return;
  }
  pending_.erase(0, used);
  if (pending_.empty()) release(pending_);
}

void Connection::process(std::string_view data, bool fromInbox) {
  std::size_t used = 0;
  if (phase_ == Phase::Header) {
    used = reader_->put(data);
    if (int status = reader_->errorStatus()) return sendClosingError(status);
    if (!reader_->headerDone()) {
      keepUnused(data, used, fromInbox);
      setDeadline(started_ + core_.settings.readHeaderTimeout);
      return readMore();
    }
    headerDone_ = Clock::now();
    exchange_ = std::make_shared<Exchange>(core_.weak_from_this(), weak_from_this());
    exchange_->route = core_.policy ? core_.policy(reader_->request().path) : RoutePolicy{};
    reader_->keepBody(exchange_->route.bodyLimit);
    phase_ = Phase::Body;
    if (reader_->expectsContinue()) {
      // The body is read to its end within the request time.
      keepUnused(data, used, fromInbox);
      setDeadline(started_ + core_.settings.readTimeout);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(
          socket_, asio::buffer(kContinue),
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->close();
            if (self->pending_.empty()) return self->readMore();
            self->process(self->pending_, false);
          });
      return;
    }
  }
  if (!reader_->done()) {
    used += reader_->put(data.substr(used));
    if (int status = reader_->errorStatus()) return sendClosingError(status);
    if (!reader_->done()) {
      keepUnused(data, used, fromInbox);
      setDeadline(started_ + core_.settings.readTimeout);
      return readMore();
    }
  }
  keepUnused(data, used, fromInbox);  // a pipelined request waits its turn
  runHandler();
}

void Connection::sendClosingError(int status) {
  phase_ = Phase::Closing;
  pending_ = closingErrorReply(status);
  setDeadline(Clock::now() + std::chrono::seconds(5));
  asio::async_write(socket_, asio::buffer(pending_),
                    [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                      self->close();
                    });
}

// ---------------------------------------------------------------- handling

void Connection::runHandler() {
  Exchange& exchange = *exchange_;
  exchange.request = std::move(reader_->request());
  keepAlive_ = reader_->keepAlive();
  version_ = static_cast<unsigned char>(reader_->version());
  reader_.reset();
  phase_ = Phase::Handling;
  handlerDone_ = false;
  replyReady_ = false;
  deadline_ = Clock::time_point::max();  // a handler takes its time; a parked reply sets its own
  if (exchange.route.inlineHandler) {
    runGuarded(core_.handler, exchange);
    return handlerReturned(exchange_);
  }
  core_.laneFor(exchange.route)
      ->submit([core = core_.shared_from_this(), self = shared_from_this(),
                exchange = exchange_]() mutable {
        if (!exchange->clientGone) runGuarded(core->handler, *exchange);
        Loop& loop = self->loop_;
        asio::post(loop.ioc, [self = std::move(self), exchange = std::move(exchange)] {
          self->handlerReturned(exchange);
        });
      });
  // While the request waits for a lane or runs there, a client that leaves
  // closes its connection at once.
  watchForLeave();
}

void Connection::handlerReturned(const std::shared_ptr<Exchange>& exchange) {
  if (closed_ || phase_ != Phase::Handling || exchange != exchange_) {
    // The connection closed while the handler ran: a reply it parked has
    // no client to go to.
    if (exchange->parked) exchange->parked->abandon();
    return;
  }
  handlerDone_ = true;
  if (exchange_->parked && !replyReady_) {
    if (!watching_) watchForLeave();  // the reply comes later
    return;
  }
  stopWatching();
  sendReply();
}

// While a reply is parked, a client that closes its end makes the socket
// readable with nothing to read: the connection is closed at once and the
// reply dropped.
void Connection::watchForLeave() {
  watching_ = true;
  socket_.async_wait(
      Socket::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onLeaveWatch(ec); });
}

void Connection::onLeaveWatch(const boost::system::error_code& ec) {
  if (closed_ || !watching_ || ec == asio::error::operation_aborted) return;
  if (!ec) {
    // A look without waiting: the socket is non-blocking.
    char byte = 0;
    boost::system::error_code peek;
    const std::size_t n = socket_.receive(asio::buffer(&byte, 1), Socket::message_peek, peek);
    if (peek == asio::error::would_block || peek == asio::error::try_again) return watchForLeave();
    if (n > 0 && !peek) {
      watching_ = false;  // a pipelined request: the client is still there
      return;
    }
  }
  close();
}

void Connection::parkedReady(const std::weak_ptr<Exchange>& target) {
  if (closed_ || phase_ != Phase::Handling || !exchange_ || target.lock() != exchange_) return;
  replyReady_ = true;
  if (!handlerDone_) return;
  stopWatching();
  sendReply();
}

void Connection::stopWatching() {
  if (!watching_) return;
  // Only the watch waits on the socket while a request is handled.
  watching_ = false;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void Connection::armExpiry(const std::weak_ptr<Exchange>& target, std::chrono::milliseconds limit,
                           std::function<void(ResponseWriter&)> write) {
  if (closed_ || phase_ != Phase::Handling || replyReady_ || !exchange_ ||
      target.lock() != exchange_)
    return;
  exchange_->expiry = std::move(write);
  exchange_->expiryAt = Clock::now() + limit;
  setDeadline(exchange_->expiryAt);
}

// ---------------------------------------------------------------- replying

void Connection::sendReply() {
  phase_ = Phase::Writing;
  Exchange& exchange = *exchange_;
  const BufferedWriter& writer = exchange.writer;
  closeAfter_ = !keepAlive_ || core_.shuttingDown ||
                boost::beast::iequals(writer.headers().view("Connection"), "close");
  exchange.wire = replyBytes(writer.status(), writer.headers(), writer.body(), version_,
                             closeAfter_, exchange.request.method == "HEAD");
  // Most replies fit the socket's buffer at once; only the rest waits.
  boost::system::error_code ec;
  std::size_t sent = socket_.send(asio::buffer(exchange.wire), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) return close();
  if (sent == exchange.wire.size()) return replySent();
  setDeadline(
      std::max(headerDone_ + core_.settings.writeTimeout, Clock::now() + std::chrono::seconds(5)));
  asio::async_write(socket_, asio::buffer(exchange.wire.data() + sent, exchange.wire.size() - sent),
                    [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                      if (self->closed_) return;
                      if (wec) return self->close();
                      self->replySent();
                    });
}

void Connection::replySent() {
  exchange_.reset();
  active_ = false;
  core_.requestEnded();
  if (closeAfter_ || core_.shuttingDown) return close();
  phase_ = Phase::Idle;
  setDeadline(Clock::now() + core_.settings.idleTimeout);
  if (pending_.empty()) return readMore();
  // A pipelined request: its turn comes from the loop, not from deeper in
  // this call.
  asio::post(loop_.ioc, [self = shared_from_this()] {
    if (self->closed_ || self->phase_ != Phase::Idle) return;
    self->beginRequest();
    self->process(self->pending_, false);
  });
}

}  // namespace zanto::http::detail
