#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/url.hpp>
#include <optional>

#include "core/sys_error.h"
#include "http/http_connection.h"
#include "os/os.h"

namespace zanto::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::Clock;

// ---------------------------------------------------------------- headers

// Names are compared without allocating: every request looks up several.
std::string Headers::get(std::string_view name) const {
  return std::string(view(name));
}

// The view points into text_, so a later add(), set() or remove() can leave it dangling. An absent
// name and an empty value look the same here; has() tells them apart.
std::string_view Headers::view(std::string_view name) const {
  for (const auto& [k, v] : items())
    if (boost::beast::iequals(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items())
    if (boost::beast::iequals(k, name)) return true;
  return false;
}

// Neither argument may be a view into this same set: remove() can rewrite the text and add() can
// grow it before the bytes are copied.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Room for a usual reply's or request's fields at once.
  if (slots_.empty()) {
    slots_.reserve(8);
    text_.reserve(256);
  }
  slots_.push_back(Slot{text_.size(), name.size(), value.size()});
  text_.append(name);
  text_.append(value);
}

void Headers::remove(std::string_view name) {
  const std::string_view text(text_);
  auto named = [&](const Slot& s) {
    return boost::beast::iequals(text.substr(s.at, s.nameSize), name);
  };
  auto first = std::find_if(slots_.begin(), slots_.end(), named);
  if (first == slots_.end()) return;  // the usual case: set() of a new name
  slots_.erase(std::remove_if(first, slots_.end(), named), slots_.end());
  // The bytes of removed fields stay behind, until they are most of the set.
  std::size_t live = 0;
  for (const Slot& s : slots_) live += s.nameSize + s.valueSize;
  // With 500 live bytes the text is rewritten only once it passes 2024 bytes. The fixed 1024
  // spares small sets the copying.
  if (text_.size() <= 2 * live + 1024) return;
  std::string kept;
  kept.reserve(live);
  for (Slot& s : slots_) {
    const std::size_t at = kept.size();
    kept.append(text_, s.at, s.nameSize + s.valueSize);
    // Changed only after the append above has read the old offset.
    s.at = at;
  }
  text_.swap(kept);
}

// Keys are compared after decoding. A query that does not parse gives the same empty result as a
// missing key; "a=1&a=2" gives "1" for "a".
std::string Request::queryValue(std::string_view key) const {
  auto params = boost::urls::parse_query(rawQuery);
  if (!params) return {};
  for (auto p : *params)
    if (p.key.decode() == key) return p.value.decode();
  return {};
}

// ---------------------------------------------------------------- listener

Result<std::unique_ptr<Listener>> Listener::open(std::string_view host, unsigned short port) {
  platform::UniqueFd fd(platform::streamSocket());
  if (!fd) return fail("socket: " + errnoText(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::string hostText(host);
  if (::inet_pton(AF_INET, hostText.c_str(), &addr.sin_addr) != 1)
    return fail("listen tcp " + hostText + ": invalid address");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    const int err = errno;
    return fail("listen tcp " + hostText + ":" + std::to_string(port) +
                ": bind: " + errnoText(err));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fd)));
}

Listener::~Listener() = default;

int Listener::releaseFd() {
  return fd_.release();
}

void Listener::close() {
  fd_.reset();
}

// ---------------------------------------------------------------- server

struct Server::Impl {
  std::shared_ptr<detail::ServerCore> core;
  using Acceptor = asio::basic_socket_acceptor<tcp, detail::Executor>;
  std::optional<Acceptor> acceptor;  // on the first loop, and touched only there
  std::size_t nextLoop = 0;
  std::chrono::milliseconds backoff{5};
  std::optional<detail::Timer> backoffTimer;

  std::mutex serveMutex;
  std::condition_variable serveCv;
  bool serveEnded = false;
  std::optional<Error> serveError;

  void endServing() {
    {
      // The flag changes under the mutex, so serve() cannot miss the wakeup between testing it and
      // going to sleep.
      std::lock_guard lock(serveMutex);
      serveEnded = true;
    }
    serveCv.notify_all();
  }

  void acceptNext();
};

namespace {

void runLoop(detail::Loop& loop) {
  platform::nameThisThread("http-loop");
  // Whatever escapes one step of one connection does not end the loop.
  for (;;) {
    try {
      // Returns normally when the loop is stopped or out of work; after an exception it may be
      // called again without a restart.
      loop.ioc.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

// Connections are handed to the loops in turn; each is then served by its
// loop alone.
void Server::Impl::acceptNext() {
  // Chosen before the accept, since the new socket is created on the target's context. With two
  // loops the turns go 0, 1, 0, 1. The counter needs no lock, as accepting happens on the first
  // loop only.
  detail::Loop& target = *core->loops[nextLoop++ % core->loops.size()];
  acceptor->async_accept(
      target.ioc, [this, &target](const boost::system::error_code& ec, detail::Socket socket) {
        if (ec) {
          // shutdown() sets this flag before it closes the acceptor, so the aborted accept ends
          // the chain without being reported as an error.
          if (core->shuttingDown) return;
          // These conditions can pass, so accepting pauses and tries again; other errors end
          // serving.
          if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
              ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
              ec == asio::error::interrupted) {
            backoffTimer->expires_after(backoff);
            backoffTimer->async_wait([this](const boost::system::error_code& wec) {
              if (!wec && !core->shuttingDown) acceptNext();
            });
            // Repeated failures wait 5, 10, 20 and so on to 640 ms, then 1000 ms each time; a
            // successful accept goes back to 5.
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            return;
          }
          // Written before endServing(), whose lock makes it visible to the thread waiting in
          // serve().
          serveError = Error("accept tcp 127.0.0.1: " + ec.message());
          // No new connections; those already open are served to their end.
          endServing();
          return;
        }
        backoff = std::chrono::milliseconds(5);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        platform::preventSigpipe(socket.native_handle());
        auto conn = std::make_shared<detail::Connection>(*core, target, std::move(socket));
        // This callback runs on the first loop, so start() is posted to the loop that owns the
        // connection. The captured pointer keeps the connection alive until then.
        asio::post(target.ioc, [conn] { conn->start(); });
        acceptNext();
      });
}

Server::Server(Handler handler, PolicyLookup policy, ServerSettings settings)
    : impl_(std::make_shared<Impl>()) {
  impl_->core =
      std::make_shared<detail::ServerCore>(std::move(handler), std::move(policy), settings);
}

Server::~Server() {
  // The loops stop here; a handler still running on a lane keeps the core
  // (and so the loops' memory) until it returns.
  for (auto& loop : impl_->core->loops) loop->ioc.stop();
  for (auto& loop : impl_->core->loops)
    if (loop->thread.joinable()) loop->thread.join();
  // Reset after the joins, because the first loop's thread may use both until it ends.
  impl_->acceptor.reset();
  impl_->backoffTimer.reset();
}

Status Server::serve(Listener& listener) {
  auto& core = *impl_->core;
  detail::Loop& first = *core.loops.front();
  boost::system::error_code ec;
  impl_->acceptor.emplace(first.ioc.get_executor());
  impl_->acceptor->assign(tcp::v4(), listener.releaseFd(), ec);
  if (ec) return fail("serve: " + ec.message());
  impl_->backoffTimer.emplace(first.ioc.get_executor());
  // Posted rather than called, so that the acceptor is used on the first loop's thread from the
  // first accept on.
  asio::post(first.ioc, [impl = impl_.get()] { impl->acceptNext(); });
  for (auto& loop : core.loops) loop->thread = std::thread([l = loop.get()] { runLoop(*l); });
  std::unique_lock lock(impl_->serveMutex);
  impl_->serveCv.wait(lock, [this] { return impl_->serveEnded; });
  if (impl_->serveError && !core.shuttingDown) return fail(*impl_->serveError);
  return {};
}

bool Server::shutdown(std::chrono::milliseconds limit) {
  auto& core = *impl_->core;
  const auto deadline = Clock::now() + limit;
  // Set before the acceptor is closed: acceptNext() and serve() read it to tell a requested stop
  // from a failure.
  core.shuttingDown = true;
  asio::post(core.loops.front()->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    if (impl->backoffTimer) impl->backoffTimer->cancel();
  });
  auto closeAll = [&core](bool idleOnly) {
    for (auto& loop : core.loops) {
      asio::post(loop->ioc, [l = loop.get(), idleOnly] {
        for (detail::Connection* c = l->connections; c;) {
          // Read before close(), so the walk does not depend on what closing does to the links of
          // c.
          detail::Connection* next = c->next();
          if (!idleOnly || !c->active()) c->close();
          c = next;
        }
      });
    }
  };
  closeAll(true);
  bool done;
  {
    std::unique_lock lock(core.waitMutex);
    done = core.waitCv.wait_until(lock, deadline, [&] { return core.activeRequests == 0; });
  }
  // Whatever is still open, idle or not, is dropped now.
  closeAll(false);
  {
    std::unique_lock lock(core.waitMutex);
    // Up to 200 ms beyond the caller's limit for the closes to run. The outcome does not change
    // the result, which speaks of requests only.
    core.waitCv.wait_until(lock, Clock::now() + std::chrono::milliseconds(200),
                           [&] { return core.openConnections == 0; });
  }
  for (auto& loop : core.loops) loop->ioc.stop();
  // Comes last, so serve() stays blocked through the waits above and returns once the loops have
  // been told to stop.
  impl_->endServing();
  return done;
}

bool Server::stopLanes(std::chrono::steady_clock::time_point deadline) {
  auto& core = *impl_->core;
  std::vector<std::shared_ptr<WorkerLane>> lanes;
  {
    std::lock_guard lock(core.laneMutex);
    for (const auto& [name, lane] : core.lanes) lanes.push_back(lane);
  }
  bool stopped = true;
  for (auto& lane : lanes) stopped = lane->stop(deadline) && stopped;
  return stopped;
}

std::size_t Server::threadCount() const {
  return impl_->core->loops.size() + impl_->core->laneThreads();
}

}  // namespace zanto::http
