// The HTTP server on a port of its own: request reading limits, lanes that
// keep one slow kind of request from holding up another, and parked replies.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/change_signal.h"
#include "http/http_reply.h"
#include "http/http_request_reader.h"
#include "http/router.h"
#include "support/served.h"

namespace zanto::http {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ reading

struct Read {
  // 0 means the reader reported no error. With done false as well, the input ran out before the
  // request was complete.
  int status = 0;
  bool done = false;
  Request request;
};

// Feeds raw bytes in pieces of `step`, as a socket would deliver them.
Read readAll(std::string_view raw, std::size_t bodyLimit, std::size_t step) {
  RequestReader reader;
  std::string pending;
  bool limitSet = false;
  for (std::size_t at = 0; at < raw.size() || !pending.empty();) {
    if (at < raw.size()) {
      pending.append(raw.substr(at, step));
      at += step;
    }
    // put() returns how many bytes it took; the rest stays in pending and is offered again
    // together with the next piece.
    pending.erase(0, reader.put(pending));
    // The body limit can be set only once the header is complete, and is set a single time. The
    // leftover bytes are offered again at once, because when the whole input came in one piece no
    // later round would do it.
    if (reader.headerDone() && !limitSet) {
      reader.keepBody(bodyLimit);
      limitSet = true;
      pending.erase(0, reader.put(pending));
    }
    if (reader.errorStatus() != 0 || reader.done()) break;
    // All input has been fed and the request is still open. Leaving here keeps bytes that the
    // reader will not take from looping forever.
    if (at >= raw.size()) break;
  }
  return {reader.errorStatus(), reader.done(), reader.request()};
}

TEST(RequestReader, LimitsAndStatuses) {
  const std::string big(70000, 't');
  const std::string chunkedHead =
      "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int status;
    bool done;
    std::string body;
  };
  // Every row is read with a body limit of 4. A longer body is no error but is cut while still
  // being read to its end: "0123456789" gives "0123", and the chunks "abc" and "de" give "abcd",
  // with the chunk extension and the trailer left out. Header text, in contrast, ends in 431 once
  // it passes 1 MiB, while a single name or value of 70000 bytes is accepted.
  const Case cases[] = {
      {"huge header value", "GET /v1/status HTTP/1.1\r\nX-Zanto-Key-Token: " + big + "\r\n\r\n", 0,
       true, ""},
      {"huge header name", "GET / HTTP/1.1\r\n" + big + ": v\r\n\r\n", 0, true, ""},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nA: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       false, ""},
      {"many fields over 1 MiB",
       "GET / HTTP/1.1\r\n" +
           [] {
             // No field here is large, but together they come to about 1.39 million bytes against
             // a limit of 1,048,576, so the limit has to count the sum of the fields.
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
    // Pieces of 7 bytes split line ends, chunk sizes and header names at arbitrary places; the
    // outcome must equal that of reading everything at once.
    for (std::size_t step : {std::size_t(1) << 20, std::size_t(7)}) {
      if (step == 7 && c.raw.size() > 200000) continue;  // byte-wise is slow for the huge ones
      Read r = readAll(c.raw, 4, step);
      EXPECT_EQ(r.status, c.status) << c.name << " step " << step;
      EXPECT_EQ(r.done, c.done) << c.name << " step " << step;
      EXPECT_EQ(r.request.body, c.body) << c.name << " step " << step;
    }
  }
  // The header value spans nine pieces of 8192 bytes and must come back whole. The path loses its
  // query, and %20 is decoded in the query value.
  Read token =
      readAll("GET /v1/status?a=%20b HTTP/1.1\r\nX-Zanto-Key-Token: " + big + "\r\n\r\n", 0, 8192);
  EXPECT_EQ(token.request.header("x-zanto-key-token").size(), big.size());
  EXPECT_EQ(token.request.path, "/v1/status");
  EXPECT_EQ(token.request.queryValue("a"), " b");
}

// Bytes offered again with nothing new behind them (a caller retrying after
// a wake-up) wait; once the rest arrives the request ends as if read at once.
TEST(RequestReader, WaitingBytesOfferedAgainWithNothingNew) {
  const std::string head =
      "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view chunks;
    std::size_t cut;
    std::string_view body;
  };
  // The cuts fall at awkward places: after the last chunk's size line, between CR and LF of that
  // line (8), between CR and LF of a trailer (14), and between a chunk's data and its line end
  // (4).
  const Case cases[] = {
      {"0\r\n\r\n", 3, ""},  // an empty body's last chunk, its blank line to come
      {"1\r\na\r\n0\r\n\r\n", 8, "a"},
      {"1\r\na\r\n0\r\nT: 1\r\n\r\n", 14, "a"},
      {"1\r\na\r\n0\r\n\r\n", 4, "a"},
  };
  for (const auto& c : cases) {
    RequestReader reader;
    std::string pending = head;
    // Only the header is fed first, so keepBody is in force before the first body byte arrives.
    pending.erase(0, reader.put(pending));
    ASSERT_TRUE(reader.headerDone());
    reader.keepBody(8);
    pending += c.chunks.substr(0, c.cut);
    // Whatever put() leaves is offered unchanged three times. A reader that took a repeated offer
    // for the end of input, or for fresh bytes, would finish early or report an error.
    for (int again = 0; again < 3; ++again) pending.erase(0, reader.put(pending));
    EXPECT_FALSE(reader.done()) << c.chunks;
    pending += c.chunks.substr(c.cut);
    pending.erase(0, reader.put(pending));
    EXPECT_TRUE(reader.done()) << c.chunks;
    EXPECT_EQ(reader.errorStatus(), 0) << c.chunks;
    EXPECT_EQ(reader.request().body, c.body) << c.chunks;
  }
}

// ------------------------------------------------------------ serving

// A gate that slow handlers wait on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and never goes down, so it still includes handlers that have passed. It is
  // atomic because tests poll it without taking the mutex.
  std::atomic<int> waiting{0};
  // The count rises under the lock before the wait, and open is checked under the same lock, so a
  // release() in between is not missed. Once open the gate stays open, and later callers pass
  // straight through.
  void pass() {
    std::unique_lock lock(m);
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// The router's handler and lane policy, as the agent hands them to its server.
Handler routed(Router& router) {
  // Holds the router by reference, so the router must outlive the server. The tests declare Router
  // before Served, which is then destroyed first.
  return [&router](ResponseWriter& w, const Request& r) { router.serve(w, r); };
}
PolicyLookup policies(Router& router) {
  return [&router](std::string_view p) { return router.policyFor(p); };
}

// A route answered on the connection's own thread.
void handleCheap(Router& router) {
  router.handle("/cheap", [](ResponseWriter& w, const Request&) { w.write("cheap"); },
                {.inlineHandler = true});
}

std::vector<std::string> readReplies(int fd, std::size_t count);

// count connections, each sent raw and left waiting for its reply.
std::vector<int> openSending(unsigned short port, int count, const std::string& raw) {
  // Nothing is read here, so all the requests are outstanding at the same time. Reading from the
  // descriptors or closing them is left to the caller.
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(connectTo(port));
    sendText(fds.back(), raw);
  }
  return fds;
}

TEST(Server, SlowLaneStarvesNoOtherRoute) {
  Gate gate;
  Router router;
  // No lane size is given, so this route gets the default, which the count of 4 below pins down:
  // of 60 requests 4 run and 56 wait.
  router.handle("/slow", [&](ResponseWriter& w, const Request&) {
    gate.pass();
    w.write("slow");
  });
  router.handle("/other", [](ResponseWriter& w, const Request&) { w.write("other"); });
  handleCheap(router);
  Served served(routed(router), policies(router));

  constexpr int kSlow = 60;
  const std::vector<int> slow = openSending(
      served.port(), kSlow, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  while (gate.waiting < 4) std::this_thread::sleep_for(5ms);
  // The gate is still shut during these three requests. If they shared threads with /slow they
  // would never be answered.
  EXPECT_EQ(bodyOf(get(served.port(), "/cheap")), "cheap");
  EXPECT_EQ(bodyOf(get(served.port(), "/other")), "other");
  EXPECT_EQ(bodyOf(get(served.port(), "/nowhere")), "404 page not found\n");
  // Requests beyond the lane's threads wait as memory, not as threads.
  EXPECT_EQ(gate.waiting.load(), 4);
  // Allows 4 threads for each of the two lanes, /slow and /other, and 2 besides. The 60 open
  // connections do not enter into the sum.
  EXPECT_LE(served.server().threadCount(), 2u + 4u + 4u);
  // Has to come before the reads below, as no slow reply can be written until the gate opens.
  gate.release();
  for (int fd : slow) EXPECT_EQ(bodyOf(readToEnd(fd)), "slow");
}

// Sockets of the server on `port` that their peer has closed and the server
// has not (CLOSE-WAIT), from the kernel's table.
int closeWaitSockets(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  char local[64], remote[64], state[8];
  while (std::getline(table, line)) {
    // Skips the row number and takes the local address, the remote address and the state. The
    // widths 63 and 7 leave room for the closing null in each buffer.
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
    const char* colon = std::strchr(local, ':');
    // The address column is written as address:port in hexadecimal, so port 47960 would appear as
    // BB58. State 08 is CLOSE-WAIT.
    if (colon && std::strtoul(colon + 1, nullptr, 16) == port && std::string(state) == "08")
      ++count;
  }
  return count;
}

TEST(Server, QueuedWorkOfAClientThatLeftIsDroppedAndItsSocketClosed) {
  Gate gate;
  std::atomic<int> ran{0};
  Router router;
  router.handle("/slow",
                [&](ResponseWriter& w, const Request&) {
                  // Counted on entry, before the gate, so a queued request that reached the
                  // handler would show up even if it never finished.
                  ++ran;
                  gate.pass();
                  w.write("slow");
                },
                {.laneThreads = 1});
  Served served(routed(router), policies(router));
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // One request holds the lane's only thread; the others queue behind it and
  // their clients give up.
  int staying = connectTo(served.port());
  sendText(staying, slow);
  while (gate.waiting < 1) std::this_thread::sleep_for(5ms);
  constexpr int kLeaving = 12;
  for (int fd : openSending(served.port(), kLeaving, slow)) ::close(fd);
  // Waits up to 2 seconds, with the gate still shut. The server must therefore notice the departed
  // clients by itself, not when the lane gets round to their requests.
  for (int i = 0; i < 400 && closeWaitSockets(served.port()) > 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closeWaitSockets(served.port()), 0);

  gate.release();
  // The request did not ask for the connection to close, so the reply is read by its length;
  // reading to the end would wait on an open connection.
  EXPECT_EQ(bodyOf(readReplies(staying, 1).at(0)), "slow");
  ::close(staying);
  // The queued requests reach no handler.
  std::this_thread::sleep_for(100ms);
  // One run is the client that stayed. Had the 12 queued requests been kept, the count would have
  // reached 13.
  EXPECT_EQ(ran.load(), 1);
  // The lane still serves the next client.
  EXPECT_EQ(bodyOf(get(served.port(), "/slow")), "slow");
  EXPECT_EQ(ran.load(), 2);
}

TEST(Server, ParkedRepliesHoldNoThread) {
  Router router;
  // Taken before any request arrives, so the single notification further down fires the signal
  // that all the waiting handlers registered on.
  auto watch = watchInventory();
  std::atomic<int> parked{0};
  router.handle("/wait",
                [&](ResponseWriter& w, const Request&) {
                  auto pending = w.defer();
                  // Far longer than the test runs; it would show up as the body "expired" if the
                  // notification did not reach a reply.
                  pending->expireAfter(60s, [](ResponseWriter& out) { out.write("expired"); });
                  // The callback's copy of pending keeps the parked reply reachable after the
                  // handler has returned and given up its thread.
                  watch.signal->onFire([pending] {
                    pending->complete([](ResponseWriter& out) {
                      out.writeHeader(202);
                      out.write("changed");
                    });
                  });
                  // Raised last, so when the count reaches 200 every callback is registered and
                  // the notification cannot come before one of them.
                  ++parked;
                },
                {.inlineHandler = true});
  router.handle("/short", [](ResponseWriter& w, const Request&) {
    // The handler keeps no hold on the pending reply, yet the timer still answers it, so its life
    // does not depend on the handler's pointer.
    w.defer()->expireAfter(20ms, [](ResponseWriter& out) { out.write("timed out"); });
  });
  handleCheap(router);
  Served served(routed(router), policies(router));

  constexpr int kWaits = 200;
  const std::vector<int> waits = openSending(
      served.port(), kWaits, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  while (parked < kWaits) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(bodyOf(get(served.port(), "/cheap")), "cheap");
  EXPECT_EQ(bodyOf(get(served.port(), "/short")), "timed out");
  // Allows 4 threads for the lane of /short and 2 besides; the 200 parked replies add none.
  EXPECT_LE(served.server().threadCount(), 2u + 4u);

  notifyGUIInventoryChange();
  for (int fd : waits) {
    std::string reply = readToEnd(fd);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 202");
    EXPECT_EQ(bodyOf(reply), "changed");
  }
}

// Replies parked until the test completes them: each one held and
// counted, and counted again when its client goes.
struct Parking {
  // Guards held, since handlers on different threads may add to it while the test completes the
  // replies. The two counters are atomic so that tests can poll them without it.
  std::mutex heldMutex;
  std::vector<std::shared_ptr<PendingReply>> held;
  std::atomic<int> parked{0}, gone{0};

  Handler handler() {
    // Captures this, so a Parking must outlive the server that runs its handler; the tests declare
    // it before Served.
    return [this](ResponseWriter& w, const Request&) {
      auto pending = w.defer();
      pending->expireAfter(60s, [](ResponseWriter& out) { out.write("expired"); });
      pending->whenClientGone([this] { ++gone; });
      {
        std::lock_guard lock(heldMutex);
        held.push_back(pending);
      }
      // Comes after the reply is stored and its callbacks are set. A test that has seen the full
      // count can thus rely on completeAll() reaching every reply.
      ++parked;
    };
  }
  // Leaves held as it is, so replies whose client has gone are completed too; the tests use this
  // to check that such a completion has no effect. Each closure has its own copy of body and does
  // not depend on the caller's string.
  void completeAll(const std::string& body) {
    std::lock_guard lock(heldMutex);
    for (auto& pending : held) pending->complete([body](ResponseWriter& out) { out.write(body); });
  }
};

TEST(Server, ParkedReplyIsDroppedWhenTheClientLeaves) {
  Router router;
  Parking parking;
  std::atomic<int>& parked = parking.parked;
  std::atomic<int>& gone = parking.gone;
  router.handle("/wait", parking.handler(), {.inlineHandler = true});
  handleCheap(router);
  Served served(routed(router), policies(router));

  const std::string wait = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Asks for the connection to close, so that readToEnd on a staying client ends after the second
  // reply.
  const std::string cheap = "GET /cheap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  constexpr int kLeaving = 20, kStaying = 20;
  const std::vector<int> leaving = openSending(served.port(), kLeaving, wait);
  // A second request sent behind the parked one keeps its client counted as
  // present: it is answered after the first.
  const std::vector<int> staying = openSending(served.port(), kStaying, wait + cheap);
  // Waits up to 20 seconds (4000 times 5 ms) for all 40 requests to be parked; closing a client
  // earlier could drop a request before its handler ran.
  for (int i = 0; i < 4000 && parked < kLeaving + kStaying; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(parked.load(), kLeaving + kStaying);
  for (int fd : leaving) ::close(fd);
  for (int i = 0; i < 4000 && gone < kLeaving; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gone.load(), kLeaving);

  // Completes all 40 replies, among them the 20 whose clients have left.
  parking.completeAll("done");
  for (int fd : staying) {
    const std::string replies = readToEnd(fd);
    EXPECT_NE(replies.find("done"), std::string::npos) << replies;
    EXPECT_NE(replies.find("cheap"), std::string::npos) << replies;
  }
  // A completion after the client left neither writes nor counts it again.
  EXPECT_EQ(gone.load(), kLeaving);
}

TEST(Server, ParkedRepliesAreDroppedAtShutdown) {
  Router router;
  Parking parking;
  std::atomic<int>& parked = parking.parked;
  std::atomic<int>& gone = parking.gone;
  // One reply is parked from the connection's own thread and one from a lane thread, as shutdown
  // has to drop both kinds.
  router.handle("/inline", parking.handler(), {.inlineHandler = true});
  router.handle("/lane", parking.handler());
  Served served(routed(router), policies(router));
  std::vector<int> clients;
  for (const char* path : {"/inline", "/lane"}) {
    clients.push_back(connectTo(served.port()));
    sendText(clients.back(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (int i = 0; i < 4000 && parked < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(parked.load(), 2);
  served.server().shutdown(200ms);
  // Checked without polling: both callbacks must have run by the time shutdown returns.
  EXPECT_EQ(gone.load(), 2);
  // The connections end without a single byte, so not even the expiry text is sent.
  for (int fd : clients) EXPECT_EQ(readToEnd(fd), "");
  // Completing them afterwards writes nothing and tells nobody again.
  parking.completeAll("late");
  EXPECT_EQ(gone.load(), 2);
}

TEST(Server, HeaderTimeRunsFromTheConnectionsStart) {
  Router router;
  router.handle("/", [](ResponseWriter& w, const Request&) { w.write("late"); },
                {.inlineHandler = true});
  // The first line arrives at 400 ms, within the limit of 500. If the clock restarted with each
  // read, the last part would come only 300 ms later and be answered with "late"; counted from the
  // connection's start it comes at 700 ms.
  Served served(routed(router), policies(router), ServerSettings{.readHeaderTimeout = 500ms});
  int fd = connectTo(served.port());
  std::this_thread::sleep_for(400ms);
  sendText(fd, "GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(300ms);  // 700 ms after the start: the header came too late
  sendText(fd, "Host: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(readToEnd(fd), "");
}

// Reads until `count` whole replies (Content-Length framed) have come.
std::vector<std::string> readReplies(int fd, std::size_t count) {
  std::vector<std::string> replies;
  std::string data;
  char buf[4096];
  while (replies.size() < count) {
    const auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = data.find("Content-Length: ");
      // A Content-Length found after the header's end belongs to a body or to the next reply, so
      // the length is then 0. The 16 skips "Content-Length: ", and stoul stops at the line end.
      const std::size_t len =
          cl == std::string::npos || cl > end ? 0 : std::stoul(data.substr(cl + 16));
      if (data.size() >= end + 4 + len) {
        replies.push_back(data.substr(0, end + 4 + len));
        data.erase(0, end + 4 + len);
        // One read may have brought several replies, so the buffer is searched again first;
        // reading at once could block although the next reply is already here.
        continue;
      }
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    // When the connection ends or fails, fewer replies than asked for are returned, so callers
    // have to check the number.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return replies;
}

TEST(Server, RequestsInPiecesOrBackToBackAreAnsweredInOrder) {
  Router router;
  router.handle("/echo",
                [](ResponseWriter& w, const Request& r) {
                  // Shows which request was answered and how much body arrived: the large POST
                  // gives "/echo p 200000".
                  w.write(r.path + " " + r.header("X-N") + " " + std::to_string(r.body.size()));
                },
                {.bodyLimit = 1 << 20, .inlineHandler = true});
  router.handle("/lane", [](ResponseWriter& w, const Request& r) { w.write("lane " + r.body); },
                {.bodyLimit = 64});
  Served served(routed(router), policies(router));

  const std::string big(3000, 'h');  // a header larger than one small read
  const std::string body(200000, 'b');
  // Hides the shared get() within this test. A value for extra must end in its own line break,
  // because the blank line that closes the header is added straight after it.
  auto get = [](const std::string& path, const std::string& n, const std::string& extra = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-N: " + n + "\r\n" + extra + "\r\n";
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-N: p\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    std::string name;
    std::string raw;
    std::size_t step;
    std::vector<std::string> bodies;
  };
  // The step decides how the bytes are split: 1 << 20 sends everything in one call, 1 sends single
  // bytes, and 700 cuts the 3000-byte header into several pieces. In the last row the third
  // request could be answered inline at once, but its reply must wait for the lane's, or the
  // client would match replies to the wrong requests.
  const Case cases[] = {
      {"three at once",
       get("/echo", "1") + get("/echo", "2") + get("/echo", "3"),
       1 << 20,
       {"/echo 1 0", "/echo 2 0", "/echo 3 0"}},
      {"byte by byte", get("/echo", "1") + get("/echo", "2"), 1, {"/echo 1 0", "/echo 2 0"}},
      {"large header",
       get("/echo", "1", "X-Big: " + big + "\r\n") + get("/echo", "2"),
       700,
       {"/echo 1 0", "/echo 2 0"}},
      {"large body then more", post + get("/echo", "2"), 65536, {"/echo p 200000", "/echo 2 0"}},
      {"lane between inline ones",
       get("/echo", "1") +
           "POST /lane HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" +
           get("/echo", "3"),
       1 << 20,
       {"/echo 1 0", "lane hello", "/echo 3 0"}},
  };
  for (const auto& c : cases) {
    int fd = connectTo(served.port());
    for (std::size_t at = 0; at < c.raw.size(); at += c.step)
      sendText(fd, std::string_view(c.raw).substr(at, c.step));
    auto replies = readReplies(fd, c.bodies.size());
    ::close(fd);
    // Must stop the test on a mismatch, as the loop below indexes c.bodies by reply number.
    ASSERT_EQ(replies.size(), c.bodies.size()) << c.name;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].substr(0, 15), "HTTP/1.1 200 OK") << c.name;
      EXPECT_EQ(bodyOf(replies[i]), c.bodies[i]) << c.name << " reply " << i;
    }
  }
}

TEST(ReplyBytes, StatusLineLengthAndConnection) {
  Headers plain;
  plain.add("Content-Type", "text/plain");
  // Carries a length and a connection header of its own, as a handler might set them. Both must be
  // replaced by values worked out from the real body and closeAfter, not sent a second time.
  Headers stale = plain;
  stale.add("Content-Length", "999");
  stale.add("Connection", "keep-alive");
  struct Case {
    std::string name;
    int status;
    // A reference, so plain and stale have to outlive the table.
    const Headers& headers;
    // 11 stands for HTTP/1.1 and 10 for HTTP/1.0.
    unsigned version;
    bool closeAfter, isHead;
    std::string wire;
  };
  // Connection is written only where it differs from the version's default: "close" for 1.1,
  // "keep-alive" for 1.0. The body given is always the 4 bytes "body". HEAD still announces that
  // length without sending them, and 204 sends neither length nor body.
  const Case cases[] = {
      {"keep-alive 1.1", 200, plain, 11, false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody"},
      {"closing 1.1, length and connection replaced", 403, stale, 11, true, false,
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\nbody"},
      {"keep-alive 1.0", 200, plain, 10, false, false,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
       "Connection: keep-alive\r\n\r\nbody"},
      {"closing 1.0", 404, plain, 10, true, false,
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody"},
      {"HEAD keeps the length, drops the body", 200, plain, 11, false, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n"},
      {"204 has neither", 204, plain, 11, false, false,
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replyBytes(c.status, c.headers, "body", c.version, c.closeAfter, c.isHead), c.wire)
        << c.name;
}

}  // namespace
}  // namespace zanto::http
