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
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "agent/sys_error.h"
#include "agent/text.h"

namespace zanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- headers

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k.size() == name.size() && toLowerAscii(k) == toLowerAscii(name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k.size() == name.size() && toLowerAscii(k) == toLowerAscii(name)) return true;
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) {
    return kv.first.size() == name.size() && toLowerAscii(kv.first) == toLowerAscii(name);
  });
}

std::string Request::queryValue(std::string_view key) const {
  auto params = boost::urls::parse_query(rawQuery);
  if (!params) return {};
  for (auto p : *params)
    if (p.key.decode() == key) return p.value.decode();
  return {};
}

// ---------------------------------------------------------------- listener

Result<std::unique_ptr<Listener>> Listener::open(std::string_view host, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::string hostText(host);
  if (::inet_pton(AF_INET, hostText.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return fail("listen tcp " + hostText + ": invalid address");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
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

int Listener::releaseFd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- workers

namespace {

// Threads are made on demand up to a bound and leave after a quiet spell, so
// an idle agent keeps few threads and a burst of slow handlers still runs.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(std::size_t maxThreads) : max_(maxThreads) {}

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    if (threads_ < max_) {
      ++threads_;
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    }
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t max_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// The writer a handler sees: headers, one status, body collected whole.
class BufferedWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  std::size_t write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return data.size();
  }
  // The reply goes out whole the moment the handler returns.
  void flush() override {}

  int status() const { return status_ == 0 ? 200 : status_; }
  Headers& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

struct Connection {
  bool active = false;
  bool gone = false;  // set on the connection's strand when its session ends
  std::function<void()> close;
};

}  // namespace

// ---------------------------------------------------------------- server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  PolicyLookup policy;
  ServerSettings settings;
  asio::io_context ioc;
  std::shared_ptr<WorkerPool> pool;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> shuttingDown{false};
  std::optional<Error> serveError;
  // The acceptor lives on its own strand: the accept loop and the close at
  // shutdown never touch it at the same time.
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{ioc.get_executor()};
  std::mutex serveMutex;
  std::condition_variable serveCv;
  bool serveEnded = false;

  void endServing() {
    {
      std::lock_guard lock(serveMutex);
      serveEnded = true;
    }
    serveCv.notify_all();
  }
  std::vector<std::thread> ioThreads;

  std::mutex connMutex;
  std::condition_variable connCv;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::uint64_t nextConnId = 0;

  Impl(Handler h, PolicyLookup p, ServerSettings s)
      : handler(std::move(h)),
        policy(std::move(p)),
        settings(s),
        pool(std::make_shared<WorkerPool>(s.maxWorkers)) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  // Request and reply live on the heap: a handler still running when the
  // server goes away writes into memory that stays valid.
  struct Exchange {
    Request request;
    BufferedWriter writer;
  };
  asio::awaitable<void> runHandler(std::shared_ptr<Exchange> exchange, bool inlineRun);
};

namespace {

// Replies to requests that never reach a handler; the connection closes after.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

asio::awaitable<void> writeClosingError(beast::tcp_stream& stream, std::string_view reply) {
  stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

std::string reasonFor(int status) {
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(r);
}

}  // namespace

namespace {

// Runs the handler on the worker pool and resumes the connection afterwards.
// Built outside the coroutine: GCC 12 mishandles lambda captures inside a
// co_await expression.
template <class Impl, class Exchange, class Token>
auto asyncRunOnPool(std::shared_ptr<Impl> impl, std::shared_ptr<Exchange> exchange, Token&& token) {
  auto initiation = [impl = std::move(impl), exchange = std::move(exchange)](auto completion) {
    auto work = asio::make_work_guard(asio::get_associated_executor(completion));
    impl->pool->submit(
        [impl, exchange, completion = std::move(completion), work = std::move(work)]() mutable {
          try {
            impl->handler(exchange->writer, exchange->request);
          } catch (...) {
            exchange->writer.writeHeader(500);  // ignored when a status went out already
          }
          auto ex = asio::get_associated_executor(completion);
          asio::post(ex, std::move(completion));
        });
  };
  return asio::async_initiate<Token, void()>(std::move(initiation), token);
}

}  // namespace

asio::awaitable<void> Server::Impl::runHandler(std::shared_ptr<Exchange> exchange, bool inlineRun) {
  if (inlineRun) {
    try {
      handler(exchange->writer, exchange->request);
    } catch (...) {
      exchange->writer.writeHeader(500);
    }
    co_return;
  }
  std::shared_ptr<Impl> self = shared_from_this();
  co_await asyncRunOnPool(std::move(self), std::move(exchange), asio::use_awaitable);
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (shuttingDown) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::interrupted) {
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
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  auto conn = std::make_shared<Connection>();
  std::uint64_t id;
  {
    std::lock_guard lock(connMutex);
    id = nextConnId++;
    auto ex = stream.get_executor();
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

  beast::flat_buffer buffer;
  bool first = true;
  // Whatever goes wrong inside, the connection is closed and forgotten below.
  try {
    for (;;) {
      if (shuttingDown) break;
      // Waiting for the next request: the idle time, or the header time for a
      // connection that has not sent anything yet.
      if (buffer.size() == 0) {
        stream.expires_after(first ? settings.readHeaderTimeout : settings.idleTimeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        buffer.commit(n);
      }
      first = false;
      setActive(true);
      const auto start = Clock::now();

      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(settings.maxHeaderBytes));
      parser.body_limit(boost::none);
      stream.expires_at(start + settings.readHeaderTimeout);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                         asio::as_tuple(asio::use_awaitable));
      (void)hn;
      if (hec) {
        if (hec == bhttp::error::header_limit) {
          co_await writeClosingError(stream, kHeaderTooLarge);
        } else if (hec != beast::error::timeout && hec != asio::error::eof &&
                   hec != asio::error::connection_reset && hec != asio::error::operation_aborted &&
                   hec != bhttp::error::end_of_stream) {
          co_await writeClosingError(stream, kBadRequest);
        }
        break;
      }
      const auto headerDone = Clock::now();
      auto& msg = parser.get();

      auto exchange = std::make_shared<Exchange>();
      Request& request = exchange->request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      for (const auto& field : msg) request.headers.add(field.name_string(), field.value());
      {
        boost::system::result<boost::urls::url_view> parsed =
            boost::urls::parse_origin_form(request.target);
        if (!parsed) parsed = boost::urls::parse_absolute_uri(request.target);
        if (!parsed) {
          co_await writeClosingError(stream, kBadRequest);
          break;
        }
        request.path = parsed->path();
        if (request.path.empty()) request.path = "/";
        request.rawQuery = std::string(parsed->encoded_query());
      }
      const RoutePolicy route = policy ? policy(request.path) : RoutePolicy{};

      // The body is read to its end within the request time; only the route's
      // share of it is kept.
      stream.expires_at(start + settings.readTimeout);
      if (!parser.is_done() && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
        std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(cont),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)cn;
        if (cec) break;
      }
      bool bodyOk = true;
      char chunk[16384];
      while (!parser.is_done()) {
        msg.body().data = chunk;
        msg.body().size = sizeof chunk;
        auto [bec, bn] =
            co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)bn;
        if (bec == bhttp::error::need_buffer) bec = {};
        if (bec) {
          bodyOk = false;
          break;
        }
        std::size_t got = sizeof chunk - msg.body().size;
        if (request.body.size() < route.bodyLimit) {
          request.body.append(chunk, std::min(got, route.bodyLimit - request.body.size()));
        }
      }
      if (!bodyOk) break;
      const bool keepAlive = msg.keep_alive();
      const unsigned version = msg.version();

      co_await runHandler(exchange, route.inlineHandler);
      BufferedWriter& writer = exchange->writer;

      const int status = writer.status();
      const bool isHead = request.method == "HEAD";
      bool closeAfter =
          !keepAlive || shuttingDown || beast::iequals(writer.headers().get("Connection"), "close");
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version};
      res.reason(reasonFor(status));
      for (const auto& [k, v] : writer.headers().items()) res.insert(k, v);
      const bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
      if (bodyAllowed) res.content_length(writer.body().size());
      res.keep_alive(!closeAfter);
      // Header and body leave in one write: two small writes would meet the
      // peer's delayed acknowledgement.
      std::ostringstream head;
      head << res.base();
      std::string wire = head.str();
      if (bodyAllowed && !head.str().empty() && !isHead) wire += writer.body();
      stream.expires_at(headerDone + settings.writeTimeout);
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
    conn->gone = true;
    conns.erase(id);
  }
  connCv.notify_all();
}

Server::Server(Handler handler, PolicyLookup policy, ServerSettings settings)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(policy), settings)) {}

Server::~Server() {
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads)
    if (t.joinable()) t.join();
}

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
  if (impl_->serveError && !impl_->shuttingDown) return fail(*impl_->serveError);
  return {};
}

bool Server::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  impl_->shuttingDown = true;
  asio::post(impl_->acceptStrand, [impl = impl_] {
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
  });
  std::unique_lock lock(impl_->connMutex);
  for (auto& [id, conn] : impl_->conns)
    if (!conn->active) conn->close();
  const bool done = impl_->connCv.wait_until(lock, deadline, [this] {
    for (auto& [id, conn] : impl_->conns)
      if (conn->active) return false;
    return true;
  });
  // Whatever is still open, idle or not, is dropped now.
  for (auto& [id, conn] : impl_->conns) conn->close();
  impl_->connCv.wait_until(lock, Clock::now() + std::chrono::milliseconds(200),
                           [this] { return impl_->conns.empty(); });
  lock.unlock();
  impl_->ioc.stop();
  impl_->endServing();
  return done;
}

std::size_t Server::threadCount() const {
  return impl_->settings.ioThreads + impl_->pool->threads();
}

}  // namespace zanto::http
