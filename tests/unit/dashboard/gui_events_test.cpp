// The dashboard's long poll on a server of the agent's kind: answered at
// once when the page is behind, woken by a change, ended by its time limit,
// and refused without the token.
#include "dashboard/gui_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/change_signal.h"
#include "core/json.h"
#include "dashboard/gui_token.h"
#include "http/router.h"
#include "support/served.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

TEST(GUIEvents, SinceIsReadLikeAnUnsignedNumber) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::uint64_t since;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {"7", 7},
      {" 42\t", 42},
      {"007", 7},
      {"abc", 0},
      {"-1", 0},
      {"+3", 0},
      {"1e3", 0},
      {"4 2", 0},
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},
      {"99999999999999999999999999", kMax},
      {"99999999999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEventsSince(c.text), c.since) << '"' << c.text << '"';
}

class GUIEventsServed : public ::testing::Test {
 protected:
  void SetUp() override { token_ = initializeGUIToken(); }

  // A server with the long poll at /v1/gui-events, waiting at most `wait`;
  // `entered` counts the requests the handler has taken.
  std::unique_ptr<http::Served> serve(std::chrono::milliseconds wait) {
    router_.handle("/v1/gui-events",
                   [this, wait](http::ResponseWriter& w, const http::Request& r) {
                     handleGUIEvents(w, r, wait);
                     ++entered_;
                   },
                   {.inlineHandler = true});
    return std::make_unique<http::Served>(
        [this](http::ResponseWriter& w, const http::Request& r) { router_.serve(w, r); },
        [this](std::string_view p) { return router_.policyFor(p); });
  }

  int send(const http::Served& served, const std::string& query, bool withToken = true) {
    int fd = http::connectTo(served.port());
    std::string head = "GET /v1/gui-events" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (withToken) head += "X-ZANTO-GUI-Token: " + token_ + "\r\n";
    http::sendText(fd, head + "Connection: close\r\n\r\n");
    return fd;
  }

  void waitEntered(int count) {
    for (int i = 0; i < 4000 && entered_ < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(entered_.load(), count);
  }

  static OJson replyOf(int fd) {
    return OJson::parse(http::bodyOf(http::readToEnd(fd)), nullptr, false);
  }

  std::string token_;
  http::Router router_;
  std::atomic<int> entered_{0};
};

TEST_F(GUIEventsServed, BehindPageIsAnsweredAtOnceOthersWaitForTheChange) {
  // The long limit would outlast the client's 20 s read limit: a reply
  // proves it came from the number or from the change, not from the limit.
  auto served = serve(60s);
  notifyGUIInventoryChange();
  const std::uint64_t seq = guiInventorySeq();

  for (const std::string& since : {std::string("0"), std::string(""), std::to_string(seq - 1)}) {
    OJson reply = replyOf(send(*served, since.empty() ? "" : "?since=" + since));
    EXPECT_EQ(reply, OJson::parse(R"({"ok":true,"seq":)" + std::to_string(seq) + "}")) << since;
  }

  // Up to date, ahead (a page from before a restart), and the largest
  // number: all wait, and one change wakes them all.
  const int before = entered_;
  std::vector<int> waiting = {send(*served, "?since=" + std::to_string(seq)),
                              send(*served, "?since=" + std::to_string(seq) + "&t=wrong"),
                              send(*served, "?since=" + std::to_string(seq + 5)),
                              send(*served, "?since=99999999999999999999999")};
  waitEntered(before + static_cast<int>(waiting.size()));
  notifyGUIInventoryChange();
  for (int fd : waiting) {
    OJson reply = replyOf(fd);
    EXPECT_EQ(reply["seq"], seq + 1);
    EXPECT_EQ(reply["ok"], true);
  }
}

TEST_F(GUIEventsServed, WaitEndsAtItsLimitWithTheSameNumber) {
  auto served = serve(200ms);
  const std::uint64_t seq = guiInventorySeq();
  OJson reply = replyOf(send(*served, "?since=" + std::to_string(seq)));
  EXPECT_EQ(reply, OJson::parse(R"({"ok":true,"seq":)" + std::to_string(seq) + "}"));
}

TEST_F(GUIEventsServed, RequestWithoutTheTokenIsRefusedInPlainText) {
  auto served = serve(60s);
  const std::string reply = http::readToEnd(send(*served, "?since=0&t=" + token_ + "x", false));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(http::bodyOf(reply), "ZANTO Sorvane GUI token refused\n");
}

}  // namespace
}  // namespace zanto
