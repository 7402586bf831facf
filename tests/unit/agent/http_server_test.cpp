// The HTTP server on a port of its own: request reading limits, lanes that
// keep one slow kind of request from holding up another, and parked replies.
#include "agent/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/http_request_reader.h"
#include "agent/router.h"
#include "inventory/change_signal.h"

namespace zanto::http {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ reading

struct Read {
  // Stays 0 unless the reader refused the input; then it is the HTTP status of the refusal.
  int status = 0;
  bool done = false;
  Request request;
};

// Feeds raw bytes in pieces of `step`, as a socket would deliver them.
Read readAll(std::string_view raw, std::size_t bodyLimit, std::size_t step) {
  // Bytes that put() does not consume stay in pending and are offered again together with the next
  // piece.
  RequestReader reader;
  std::string pending;
  bool limitSet = false;
  for (std::size_t at = 0; at < raw.size() || !pending.empty();) {
    if (at < raw.size()) {
      pending.append(raw.substr(at, step));
      at += step;
    }
    pending.erase(0, reader.put(pending));
    // The body limit is set once the header is complete, and the leftover bytes are offered again
    // at once. When the whole request came in one piece, no later round would deliver its body.
    if (reader.headerDone() && !limitSet) {
      reader.keepBody(bodyLimit);
      limitSet = true;
      pending.erase(0, reader.put(pending));
    }
    if (reader.errorStatus() != 0 || reader.done()) break;
    // Nothing more can arrive, so offering the same leftover bytes again would loop for ever. A
    // request cut short thus comes back with done still false.
    if (at >= raw.size()) break;
  }
  return {reader.errorStatus(), reader.done(), reader.request()};
}

TEST(RequestReader, LimitsAndStatuses) {
  // 70,000 bytes are more than 64 KiB but far below the 1 MiB at which the cases below expect 431.
  const std::string big(70000, 't');
  const std::string chunkedHead =
      "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The body member is what remains under the limit of 4 passed below: "0123" of ten bytes, "abcd"
  // of the chunks "abc" and "de". Such a cut is no error, so done is still true and status 0.
  struct Case {
    std::string name;
    std::string raw;
    int status;
    bool done;
    std::string body;
  };
  const Case cases[] = {
      {"huge header value", "GET /v1/status HTTP/1.1\r\nX-Zanto-Key-Token: " + big + "\r\n\r\n", 0,
       true, ""},
      {"huge header name", "GET / HTTP/1.1\r\n" + big + ": v\r\n\r\n", 0, true, ""},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nA: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       false, ""},
      {"many fields over 1 MiB",
       "GET / HTTP/1.1\r\n" +
           [] {
             // No single field is large here: 20,000 fields of 66 to 70 bytes make 1,388,890
             // bytes, so the limit has to count the header as a whole.
             std::string s;
             for (int i = 0; i < 20000; ++i)
               s += "F" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
             return s;
           }() +
           "\r\n",
       431, false, ""},
      {"body cut at the limit", "POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 0, true,
       "0123"},
      {"chunked body", chunkedHead + "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n", 0, true,
       "abcd"},
      {"endless chunk line", chunkedHead + "3;" + std::string(5000, 'e'), 400, false, ""},
      {"endless trailers", chunkedHead + "1\r\na\r\n0\r\n" + std::string(20000, 't'), 431, false,
       "a"},
      {"bad chunk size", chunkedHead + "zz\r\n", 400, false, ""},
      {"not HTTP", std::string("\x00\x01 nonsense\r\n\r\n", 15), 400, false, ""},
      {"bad target", "GET http://[ HTTP/1.1\r\n\r\n", 400, false, ""},
  };
  for (const auto& c : cases) {
    // Pieces of 7 bytes split header lines, line ends and chunk sizes between calls; the result
    // must be the same as with pieces of 1 MiB.
    for (std::size_t step : {std::size_t(1) << 20, std::size_t(7)}) {
      if (step == 7 && c.raw.size() > 200000) continue;  // byte-wise is slow for the huge ones
      Read r = readAll(c.raw, 4, step);
      EXPECT_EQ(r.status, c.status) << c.name << " step " << step;
      EXPECT_EQ(r.done, c.done) << c.name << " step " << step;
      EXPECT_EQ(r.request.body, c.body) << c.name << " step " << step;
    }
  }
  // Looks the header up in lower case although it was sent in mixed case, and expects %20 to be
  // decoded in the query but the path to come without it.
  Read token =
      readAll("GET /v1/status?a=%20b HTTP/1.1\r\nX-Zanto-Key-Token: " + big + "\r\n\r\n", 0, 8192);
  EXPECT_EQ(token.request.header("x-zanto-key-token").size(), big.size());
  EXPECT_EQ(token.request.path, "/v1/status");
  EXPECT_EQ(token.request.queryValue("a"), " b");
}

// ------------------------------------------------------------ serving

// A server on an ephemeral loopback port, stopped at the end of the test.
class Served {
 public:
  Served(Handler handler, PolicyLookup policy, ServerSettings settings = {})
      : server_(std::move(handler), std::move(policy), settings) {
    // Port 0 lets the system pick a free port, which getsockname then reads back for the clients.
    auto listener = Listener::open("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_->fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because it uses listener_, which must be set by then.
    serving_ = std::thread([this] { (void)server_.serve(*listener_); });
  }
  ~Served() {
    // The shutdown has to come before the join, since the thread stays inside serve() until told
    // to stop. The join in turn comes before the members are destroyed, so the thread cannot
    // outlive the listener it uses.
    server_.shutdown(200ms);
    serving_.join();
  }
  unsigned short port() const { return port_; }
  Server& server() { return server_; }

 private:
  Server server_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  unsigned short port_ = 0;
};

int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A read that receives nothing for 20 seconds gives up, so a silent server fails the test
  // instead of hanging it.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    // One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return instead of a signal that would end the test program.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the peer closes (or 20 s pass).
std::string readToEnd(int fd) {
  // Takes over the descriptor and closes it, so callers must not use it afterwards. The requests
  // ask for "Connection: close", which makes the end of the stream the end of the reply.
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

std::string get(unsigned short port, const std::string& path) {
  int fd = connectTo(port);
  sendText(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return readToEnd(fd);
}

std::string bodyOf(const std::string& reply) {
  // A reply without a complete header gives an empty body, so a dropped connection fails the
  // comparison with the expected text.
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// A gate that slow handlers wait on until the test opens it.
struct Gate {
  // The mutex guards open. The counter is atomic because tests poll it without the lock; it is
  // never lowered, so it tells how many handlers have entered so far.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void pass() {
    std::unique_lock lock(m);
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    // Changing open under the lock keeps a handler from missing the wake-up between its check and
    // its wait.
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(Server, SlowLaneStarvesNoOtherRoute) {
  Gate gate;
  Router router;
  router.handle("/slow", [&](ResponseWriter& w, const Request&) {
    gate.pass();
    w.write("slow");
  });
  router.handle("/other", [](ResponseWriter& w, const Request&) { w.write("other"); });
  router.handle("/cheap", [](ResponseWriter& w, const Request&) { w.write("cheap"); },
                {.inlineHandler = true});
  // Served is declared after the gate and the router, so it is destroyed first and no handler runs
  // on references to dead objects.
  Served served([&](ResponseWriter& w, const Request& r) { router.serve(w, r); },
                [&](std::string_view p) { return router.policyFor(p); });

  // Four of the 60 requests get to run, and 56 have to queue while the other routes are asked.
  constexpr int kSlow = 60;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connectTo(served.port());
    sendText(fd, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    slow.push_back(fd);
  }
  while (gate.waiting < 4) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(bodyOf(get(served.port(), "/cheap")), "cheap");
  EXPECT_EQ(bodyOf(get(served.port(), "/other")), "other");
  EXPECT_EQ(bodyOf(get(served.port(), "/nowhere")), "404 page not found\n");
  // Requests beyond the lane's threads wait as memory, not as threads.
  EXPECT_EQ(gate.waiting.load(), 4);
  // The ceiling of ten does not grow with the number of waiting requests.
  EXPECT_LE(served.server().threadCount(), 2u + 4u + 4u);
  // Once the gate is open the four running handlers finish and the queued ones follow; all 60
  // clients must still get their reply.
  gate.release();
  for (int fd : slow) EXPECT_EQ(bodyOf(readToEnd(fd)), "slow");
}

TEST(Server, ParkedRepliesHoldNoThread) {
  Router router;
  auto watch = watchInventory();
  std::atomic<int> parked{0};
  router.handle("/wait",
                [&](ResponseWriter& w, const Request&) {
                  // The handler returns without writing anything. The reply is left to the
                  // signal's callback, with the 60-second expiry behind it.
                  auto pending = w.defer();
                  pending->expireAfter(60s, [](ResponseWriter& out) { out.write("expired"); });
                  watch.signal->onFire([pending] {
                    pending->complete([](ResponseWriter& out) {
                      out.writeHeader(202);
                      out.write("changed");
                    });
                  });
                  // Counted only after the callback is registered. When the count reaches 200, the
                  // single notification below is sure to find every waiting reply.
                  ++parked;
                },
                {.inlineHandler = true});
  router.handle("/short", [](ResponseWriter& w, const Request&) {
    // Nothing completes this reply, so the expiry after 20 ms has to.
    w.defer()->expireAfter(20ms, [](ResponseWriter& out) { out.write("timed out"); });
  });
  router.handle("/cheap", [](ResponseWriter& w, const Request&) { w.write("cheap"); },
                {.inlineHandler = true});
  Served served([&](ResponseWriter& w, const Request& r) { router.serve(w, r); },
                [&](std::string_view p) { return router.policyFor(p); });

  constexpr int kWaits = 200;
  std::vector<int> waits;
  for (int i = 0; i < kWaits; ++i) {
    int fd = connectTo(served.port());
    sendText(fd, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    waits.push_back(fd);
  }
  while (parked < kWaits) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(bodyOf(get(served.port(), "/cheap")), "cheap");
  EXPECT_EQ(bodyOf(get(served.port(), "/short")), "timed out");
  // With 200 replies outstanding, a thread for each would go far past this limit of six.
  EXPECT_LE(served.server().threadCount(), 2u + 4u);

  notifyGUIInventoryChange();
  for (int fd : waits) {
    std::string reply = readToEnd(fd);
    // "HTTP/1.1 202" is exactly twelve characters long, so the comparison covers the status and
    // leaves out the reason text.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 202");
    EXPECT_EQ(bodyOf(reply), "changed");
  }
}

TEST(Server, HeaderTimeRunsFromTheConnectionsStart) {
  Router router;
  router.handle("/", [](ResponseWriter& w, const Request&) { w.write("late"); },
                {.inlineHandler = true});
  Served served([&](ResponseWriter& w, const Request& r) { router.serve(w, r); },
                [&](std::string_view p) { return router.policyFor(p); },
                ServerSettings{.readHeaderTimeout = 500ms});
  // The request line goes out at 400 ms and the rest at 700 ms, against a limit of 500 ms. If the
  // clock restarted with the first bytes, the header would have until 900 ms and "late" would come
  // back.
  int fd = connectTo(served.port());
  std::this_thread::sleep_for(400ms);
  sendText(fd, "GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(300ms);  // 700 ms after the start: the header came too late
  sendText(fd, "Host: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(readToEnd(fd), "");
}

}  // namespace
}  // namespace zanto::http
