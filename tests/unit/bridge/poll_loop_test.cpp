// The poll loop's timing and state rules, driven by a manual clock and a
// scripted server: every pause, poll and log line is checked to the
// millisecond. Each run ends when the script runs out and the server starts
// refusing the token.
#include "bridge/poll_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "core/bridge_state.h"
#include "core/change_signal.h"
#include "support/manual_clock.h"
#include "workflows/desk_dialog.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::string_view kOrigin = "https://zanto.example";
constexpr std::string_view kDevice = "ZTVL-0123456789abcdef0123456789abcdef";
constexpr std::string_view kToken = "zsv_device-token-0123456789abcdef0123456789";

RemoteReply okReply(OJson reply = OJson::object()) {
  RemoteReply r;
  r.status = 200;
  r.reply = std::move(reply);
  return r;
}

RemoteReply failReply(int status, std::string message) {
  RemoteReply r;
  r.status = status;
  if (status != 0) r.reply = OJson::object();
  r.outcome = fail(std::move(message));
  return r;
}

class PollLoopTest : public ::testing::Test {
 protected:
  struct Sent {
    milliseconds at;
    OJson body;
    std::string origin, token;
    milliseconds timeout;

    std::string action() const { return body.value("action", ""); }
    bool hasState() const { return body.contains("state"); }
  };
  struct Logged {
    milliseconds at;
    std::string line;
  };

  void SetUp() override { resetBridgeStateForTest(); }
  void TearDown() override { resetBridgeStateForTest(); }

  milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(clock_.now() - start_);
  }

  PollLoopDeps deps() {
    PollLoopDeps d;
    d.clock = &clock_;
    d.send = [this](std::string_view origin, std::string_view token, const OJson& body,
                    milliseconds timeout) {
      sent_.push_back({elapsed(), body, std::string(origin), std::string(token), timeout});
      if (script_.empty()) return failReply(401, "jeton appareil invalide");
      auto next = std::move(script_.front());
      script_.pop_front();
      return next(sent_.back());
    };
    d.ensurePairing = [this] {
      ++pairingCalls_;
      if (pairingFailures_ > 0) {
        --pairingFailures_;
        if (onPairingFailure_) onPairingFailure_();
        return false;
      }
      updateBridge([](bridgeState& s) {
        s.config = {std::string(kOrigin), std::string(kDevice)};
        s.token = std::string(kToken);
        s.paired = true;
      });
      return true;
    };
    d.executeCommand = [this](const OJson& command, std::int64_t id) {
      executed_.push_back({command, id});
      if (onExecute_) onExecute_();
      return answer_;
    };
    d.statePayload = [] { return OJson{{"keys", OJson::array()}}; };
    d.networkSettings = [this] {
      userSettings s = settings_;
      if (offlineReads_ > 0) {
        --offlineReads_;
        s.NetworkEnabled = false;
      }
      if (onSettingsRead_) onSettingsRead_();
      return s;
    };
    d.forgetPairing = [this](std::string_view origin, std::string_view device) {
      forgotten_.emplace_back(std::string(origin), std::string(device));
      updateBridge([](bridgeState& s) {
        s.token.clear();
        s.paired = false;
      });
    };
    d.log = [this](const std::string& line) { logs_.push_back({elapsed(), line}); };
    d.wake = wake_;
    d.stop = stop_.get_token();
    return d;
  }

  void run() {
    PollLoopDeps d = deps();
    remotePollLoop(d);
  }

  // Scripts the next n requests with the same answer.
  void then(int n, std::function<RemoteReply(const Sent&)> answer) {
    for (int i = 0; i < n; ++i) script_.push_back(answer);
  }
  void thenOK(int n, OJson reply = OJson::object()) {
    then(n, [reply](const Sent&) { return okReply(reply); });
  }

  std::vector<const Sent*> polls() const {
    std::vector<const Sent*> out;
    for (auto& s : sent_)
      if (s.action() == "poll") out.push_back(&s);
    return out;
  }
  std::vector<std::string> linesMatching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : logs_)
      if (l.line.starts_with(prefix)) out.push_back(l.line);
    return out;
  }
  std::vector<milliseconds> sleeps() const { return clock_.sleeps(); }

  testing::ManualClock clock_;
  const std::chrono::system_clock::time_point start_ = clock_.now();
  std::deque<std::function<RemoteReply(const Sent&)>> script_;
  std::vector<Sent> sent_;
  std::vector<Logged> logs_;
  std::vector<std::pair<OJson, std::int64_t>> executed_;
  std::vector<std::pair<std::string, std::string>> forgotten_;
  RemoteCommandResult answer_{OJson{{"keys", OJson::array()}}, {}};
  userSettings settings_;
  int offlineReads_ = 0;
  int pairingCalls_ = 0;
  int pairingFailures_ = 0;
  std::function<void()> onExecute_;
  std::function<void()> onPairingFailure_;
  std::function<void()> onSettingsRead_;
  OutageWake* wake_ = nullptr;
  std::stop_source stop_;
};

// The dashboard's retry and network changes at chosen moments of the test's
// time; each one ends the pause it falls in, or the next one when it came
// while a poll was out.
class ScriptedWake final : public OutageWake {
 public:
  ScriptedWake(testing::ManualClock& clock, std::chrono::system_clock::time_point start)
      : clock_(clock), start_(start) {}

  void at(milliseconds when, Reason why) { events_.push_back({start_ + when, why}); }

  void forget() override {
    std::erase_if(events_, [&](const Event& e) { return e.when <= clock_.now(); });
  }
  Reason waitFor(milliseconds d) override {
    pauses.push_back(d);
    const auto now = clock_.now();
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->when > now + d) continue;
      const Reason why = it->why;
      if (it->when > now) clock_.advance(std::chrono::duration_cast<milliseconds>(it->when - now));
      events_.erase(it);
      return why;
    }
    clock_.advance(d);
    return Reason::none;
  }

  std::vector<milliseconds> pauses;

 private:
  struct Event {
    std::chrono::system_clock::time_point when;
    Reason why;
  };
  testing::ManualClock& clock_;
  std::chrono::system_clock::time_point start_;
  std::vector<Event> events_;
};

RemoteReply noResponse(const auto&) {
  return failReply(0, "Failed to connect to zanto.example port 443: Connection refused");
}

TEST_F(PollLoopTest, BurstCarriesTheStateEvery700msThenSteadyPollsEvery5s) {
  thenOK(12);
  run();
  auto p = polls();
  ASSERT_EQ(p.size(), 13u);  // the 13th is refused and ends the run
  const std::vector<milliseconds> at{0ms,     700ms,   1400ms,  2100ms,  2800ms,  3500ms, 8500ms,
                                     13500ms, 18500ms, 23500ms, 28500ms, 33500ms, 38500ms};
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i]->at, at[i]) << "poll " << i;
    // The burst (before 3 s) carries the state; afterwards it is due again
    // 20 s after the last report (2.8 s), so first at 23.5 s.
    const bool withState = at[i] < 3000ms || at[i] == 23500ms;
    EXPECT_EQ(p[i]->hasState(), withState) << "poll " << i;
    EXPECT_EQ(p[i]->body.value("state_refresh", false), withState) << "poll " << i;
    EXPECT_EQ(p[i]->origin, kOrigin);
    EXPECT_EQ(p[i]->token, kToken);
    EXPECT_EQ(p[i]->timeout, 12s);
  }
  EXPECT_EQ(linesMatching("STARTUP REFRESH"),
            (std::vector<std::string>{"STARTUP REFRESH active duration=3s interval=700ms",
                                      "STARTUP REFRESH complete duration=3s"}));
  EXPECT_EQ(linesMatching("SERVER CONNECTED"),
            std::vector<std::string>{"SERVER CONNECTED origin=\"https://zanto.example\" device=\"" +
                                     std::string(kDevice) + "\""});
  auto snap = bridgeSnapshot();
  EXPECT_FALSE(snap.paired);
  EXPECT_EQ(forgotten_, (std::vector<std::pair<std::string, std::string>>{
                            {std::string(kOrigin), std::string(kDevice)}}));
}

TEST_F(PollLoopTest, FreeMemoryIsGivenBackOnceAfterEachStateReportInTheSteadyState) {
  std::vector<milliseconds> released;
  thenOK(12);
  PollLoopDeps d = deps();
  d.releaseMemory = [&] { released.push_back(elapsed()); };
  remotePollLoop(d);
  // Not during the burst; at the first steady pause, then after the report
  // of 23.5 s, not after the plain polls between.
  EXPECT_EQ(released, (std::vector<milliseconds>{3500ms, 23500ms}));
}

TEST_F(PollLoopTest, StartupRefreshSecondsAreClampedTo3To60) {
  struct Case {
    int configured;
    int used;
  };
  for (Case c : {Case{1, 3}, Case{10, 10}, Case{600, 60}}) {
    SCOPED_TRACE(c.configured);
    SetUp();
    sent_.clear();
    logs_.clear();
    settings_.StartupRefreshSeconds = c.configured;
    const auto base = elapsed();
    thenOK(100);
    run();
    EXPECT_EQ(linesMatching("STARTUP REFRESH active").at(0),
              "STARTUP REFRESH active duration=" + std::to_string(c.used) + "s interval=700ms");
    EXPECT_EQ(linesMatching("STARTUP REFRESH complete").at(0),
              "STARTUP REFRESH complete duration=" + std::to_string(c.used) + "s");
    // The first poll at or after the burst end is followed by a 5 s gap.
    auto p = polls();
    std::size_t i = 0;
    while (p.at(i)->at - base < std::chrono::seconds(c.used)) {
      EXPECT_TRUE(p[i]->hasState());
      EXPECT_EQ(p.at(i + 1)->at - p[i]->at, 700ms);
      ++i;
    }
    EXPECT_EQ(p.at(i + 1)->at - p[i]->at, 5s);
    script_.clear();
  }
}

TEST_F(PollLoopTest, FourFailuresKeepConnectedTheFifthDegradesOnceThenRestores) {
  thenOK(6);  // through the burst into steady state
  std::vector<bool> connectedAfter;
  auto networkDown = [&](const Sent&) {
    // What the bridge showed after the previous failure.
    connectedAfter.push_back(bridgeSnapshot().connected);
    return failReply(0, "connection reset by peer");
  };
  then(6, networkDown);
  then(1, [&](const Sent&) {
    connectedAfter.push_back(bridgeSnapshot().connected);
    return okReply();
  });
  thenOK(1);
  run();

  // Read before failures 1..6 and before the recovering poll.
  EXPECT_EQ(connectedAfter, (std::vector<bool>{true, true, true, true, true, false, false}));
  auto p = polls();
  ASSERT_EQ(p.size(), 15u);
  // Failing polls come 2 s apart, each with the state, as does the first
  // poll after them.
  for (std::size_t i = 7; i <= 12; ++i) {
    EXPECT_EQ(p[i]->at - p[i - 1]->at, 2s) << i;
    EXPECT_TRUE(p[i]->hasState()) << i;
  }
  EXPECT_EQ(p[13]->at - p[12]->at, 5s);
  EXPECT_FALSE(p[13]->hasState());
  EXPECT_EQ(linesMatching("SERVER CHANNEL"),
            (std::vector<std::string>{
                "SERVER CHANNEL DEGRADED origin=\"https://zanto.example\" failures=5 http=0",
                "SERVER CHANNEL RESTORED origin=\"https://zanto.example\""}));
  // The connection was lost and is announced again once.
  EXPECT_EQ(linesMatching("SERVER CONNECTED").size(), 2u);
}

TEST_F(PollLoopTest, AFailureLongAfterTheLastSuccessDropsConnectedAtOnce) {
  thenOK(6);
  // The server hangs: the request fails after its 12 s time-out, four
  // times, so that the failures reach past 45 s since the last success.
  then(4, [&](const Sent&) {
    clock_.advance(12s);
    return failReply(0, "Operation timed out after 12000 milliseconds");
  });
  std::vector<std::pair<int, bool>> seen;
  then(1, [&](const Sent&) {
    auto s = bridgeSnapshot();
    seen.emplace_back(s.failures, s.connected);
    return failReply(401, "jeton appareil révoqué");
  });
  run();
  // 5 s + 4 x 12 s + 3 x 2 s since the last success: more than 45 s with
  // only 4 failures.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(4, false));
  // The fifth failure, the refused token, is the one that degrades.
  EXPECT_EQ(linesMatching("SERVER CHANNEL DEGRADED"),
            std::vector<std::string>{
                "SERVER CHANNEL DEGRADED origin=\"https://zanto.example\" failures=5 http=401"});
}

TEST_F(PollLoopTest, WhichFailuresCountAsARejectedToken) {
  struct Case {
    int status;
    const char* message;
    bool rejected;
  } cases[] = {
      {401, "jeton appareil manquant", true},
      {403, "poste bloqué", true},
      {400, "Jeton INVALIDE", true},
      {400, "jeton RÉVOQUÉ", true},
      {400, "jeton revoque", true},
      {400, "AUTORISATION refusée", true},
      {400, "İnvalide", true},
      {400, "requête non conforme : action", false},
      {500, "jeton invalide", false},
      {0, "connection reset by peer", false},
      {404, "HTTP 404", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(serverRejectedToken(c.status, c.message), c.rejected) << c.status << " " << c.message;
}

TEST_F(PollLoopTest, ARejectedTokenEndsTheRunAtItsFirstFailure) {
  thenOK(1);
  then(1, [](const Sent&) { return failReply(400, "jeton appareil invalide"); });
  run();
  EXPECT_EQ(polls().size(), 2u);
  EXPECT_EQ(forgotten_.size(), 1u);
  EXPECT_EQ(linesMatching("SERVER TOKEN REJECTED"),
            std::vector<std::string>{"SERVER TOKEN REJECTED origin=\"https://zanto.example\" - "
                                     "automatic device recovery scheduled"});
  // No failure pause: the run ends at once.
  EXPECT_EQ(sleeps(), std::vector<milliseconds>{700ms});
  auto s = bridgeSnapshot();
  EXPECT_EQ(s.failures, 1);
  EXPECT_EQ(s.lastError, "jeton appareil invalide");
}

TEST_F(PollLoopTest, AResultDeliveredOnItsThirdAttemptIsFollowedByAnImmediatePollWithTheState) {
  settings_.StartupRefreshSeconds = 3;
  thenOK(6);  // into steady state
  thenOK(1, {{"command", {{"id", 41}, {"type", "scan"}, {"payload", OJson::object()}}}});
  then(2, [](const Sent&) { return failReply(0, "connection reset by peer"); });
  thenOK(1);  // the result
  std::optional<bridgeState> afterDelivery;
  then(1, [&](const Sent&) {
    afterDelivery = bridgeSnapshot();
    return okReply();
  });
  thenOK(7);  // quick polls, then steady
  run();

  ASSERT_EQ(executed_.size(), 1u);
  EXPECT_EQ(executed_[0].second, 41);
  std::vector<const Sent*> results;
  for (auto& s : sent_)
    if (s.action() == "result") results.push_back(&s);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]->at - results[0]->at, 500ms);
  EXPECT_EQ(results[2]->at - results[1]->at, 1000ms);
  for (auto* r : results) {
    EXPECT_EQ(r->timeout, 15s);
    EXPECT_EQ(r->token, kToken);
  }
  EXPECT_EQ(results[0]->body.dump(),
            R"({"action":"result","command_id":41,"result":{"keys":[]},"success":true})");

  EXPECT_EQ(linesMatching("REMOTE"),
            (std::vector<std::string>{
                "REMOTE COMMAND START id=41 type=\"scan\"",
                "REMOTE COMMAND OK id=41 type=\"scan\"",
                "REMOTE RESULT RETRY id=41 attempt=1 error=\"connection reset by peer\"",
                "REMOTE RESULT RETRY id=41 attempt=2 error=\"connection reset by peer\"",
                "REMOTE RESULT DELIVERED id=41 retry=2",
            }));

  // The poll after the delivery comes at once, with the state; then every
  // 700 ms until 4 s after the delivery, then every 5 s.
  auto p = polls();
  const milliseconds delivered = results[2]->at;
  std::size_t i = 7;
  ASSERT_EQ(p[i]->at, delivered);
  EXPECT_TRUE(p[i]->hasState());
  EXPECT_FALSE(p[i + 1]->hasState());
  while (p[i]->at < delivered + 4s) {
    EXPECT_EQ(p[i + 1]->at - p[i]->at, 700ms) << i;
    ++i;
  }
  EXPECT_EQ(p[i + 1]->at - p[i]->at, 5s);
  ASSERT_TRUE(afterDelivery);
  EXPECT_TRUE(afterDelivery->connected);
  EXPECT_TRUE(afterDelivery->lastError.empty());
}

// The page learns what failed from the kind published with the last error:
// the transport's for a failed poll, the loop's own for a refused token,
// none after a success.
TEST_F(PollLoopTest, TheKindOfEachFailureIsPublishedWithItsMessage) {
  const auto failing = [](int status, std::string message, ChannelFault fault) {
    return [=](const Sent&) {
      RemoteReply r = failReply(status, message);
      r.fault = fault;
      return r;
    };
  };
  std::vector<std::pair<std::string, ChannelFault>> seen;
  const auto look = [&](const Sent&) {
    auto s = bridgeSnapshot();
    seen.emplace_back(s.lastError, s.lastErrorKind);
    return okReply();
  };
  then(1, failing(0, "Couldn't resolve host name", ChannelFault::HostNotFound));
  then(1, look);
  then(1, failing(503, "maintenance", ChannelFault::ServerError));
  then(1, look);
  then(1, look);
  then(1, failing(401, "jeton appareil invalide", ChannelFault::Refused));
  run();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ChannelFault>>{
                      {"Couldn't resolve host name", ChannelFault::HostNotFound},
                      {"maintenance", ChannelFault::ServerError},
                      {"", ChannelFault::None}}));
  auto s = bridgeSnapshot();
  EXPECT_EQ(s.lastError, "jeton appareil invalide");
  EXPECT_EQ(s.lastErrorKind, ChannelFault::TokenRejected);

  // Offline by hand, the kind says so too.
  resetBridgeStateForTest();
  sent_.clear();
  offlineReads_ = 2;
  std::optional<ChannelFault> offline;
  onSettingsRead_ = [&] {
    if (offlineReads_ == 0 && !offline) offline = bridgeSnapshot().lastErrorKind;
  };
  run();
  EXPECT_EQ(offline, ChannelFault::ManualOffline);
}

TEST_F(PollLoopTest, AnUndeliveredResultIsLoggedAndShownAndPollingGoesOn) {
  thenOK(6);
  thenOK(1, {{"command", {{"type", "drives"}}}});  // no id: 0
  then(6, [](const Sent&) { return failReply(503, "HTTP 503"); });
  std::string lastErrorSeen;
  bool connectedSeen = true;
  then(1, [&](const Sent&) {
    auto s = bridgeSnapshot();
    lastErrorSeen = s.lastError;
    connectedSeen = s.connected;
    return okReply();
  });
  answer_ = {std::nullopt, fail("diskutil list: exit status 1")};
  run();

  ASSERT_EQ(executed_.size(), 1u);
  EXPECT_EQ(executed_[0].second, 0);
  EXPECT_EQ(lastErrorSeen, "résultat commande non transmis: HTTP 503");
  EXPECT_FALSE(connectedSeen);
  std::vector<milliseconds> waits;
  const Sent* first = nullptr;
  const Sent* prev = nullptr;
  for (auto& s : sent_) {
    if (s.action() != "result") continue;
    if (!first) first = &s;
    if (prev) waits.push_back(s.at - prev->at);
    prev = &s;
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{500ms, 1000ms, 2000ms, 4000ms, 8000ms}));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->body.dump(),
            R"({"action":"result","command_id":0,"error":"diskutil list: exit status 1",)"
            R"("result":null,"success":false})");
  auto lines = linesMatching("REMOTE");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1],
            "REMOTE COMMAND ERROR id=0 type=\"drives\" error=\"diskutil list: exit status 1\"");
  EXPECT_EQ(lines[7], "REMOTE RESULT RETRY id=0 attempt=6 error=\"HTTP 503\"");
  EXPECT_EQ(lines[8], "REMOTE RESULT FAILED id=0 error=\"HTTP 503\"");
  // After the failed delivery: the steady pause, then a poll with the state.
  auto p = polls();
  ASSERT_GE(p.size(), 9u);
  EXPECT_EQ(p[7]->at - prev->at, 5s);
  EXPECT_TRUE(p[7]->hasState());
}

TEST_F(PollLoopTest, ACommandWaitingAtTheDeskIsShownFromItsFirstDialogUntilItsLast) {
  thenOK(1, {{"command", {{"id", 52}, {"type", "mobile_sign"}, {"payload", OJson::object()}}}});
  thenOK(2);
  struct Seen {
    std::optional<deskCommand> atDesk;
    std::uint64_t seq;
  };
  std::vector<Seen> seen;
  auto look = [&] { seen.push_back({bridgeSnapshot().commandAtDesk, guiInventorySeq()}); };
  std::chrono::system_clock::time_point codeShown;
  onExecute_ = [&] {
    // A dialog of another thread (a dashboard request) is not the command's.
    std::thread([] { DeskDialog elsewhere; }).join();
    look();
    {
      DeskDialog code;
      codeShown = clock_.now();
      look();
      clock_.sleepFor(40s);
    }
    look();  // the server checks the code between the two dialogs
    clock_.sleepFor(1s);
    {
      DeskDialog confirm;
      look();
    }
  };
  run();

  ASSERT_EQ(seen.size(), 4u);
  const deskCommand expected{52, "mobile_sign", codeShown};
  EXPECT_EQ(seen[0].atDesk, std::nullopt);
  EXPECT_EQ(seen[1].atDesk, expected);
  EXPECT_EQ(seen[2].atDesk, std::nullopt);
  EXPECT_EQ(seen[3].atDesk, expected);  // since the first dialog
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].seq, seen[i - 1].seq) << i;
  EXPECT_EQ(bridgeSnapshot().commandAtDesk, std::nullopt);

  // A dialog after the command has no listener left.
  const std::uint64_t seq = guiInventorySeq();
  { DeskDialog later; }
  EXPECT_EQ(guiInventorySeq(), seq);
}

TEST_F(PollLoopTest, ACommandTypeCannotWriteALineOfItsOwnIntoTheLog) {
  thenOK(1, {{"command", {{"id", 7.9}, {"type", "scan\nREMOTE COMMAND OK id=8 type=x"}}}});
  thenOK(1);
  answer_ = {std::nullopt, fail("commande serveur non supportee: scan\nREMOTE")};
  run();
  ASSERT_EQ(executed_.size(), 1u);
  EXPECT_EQ(executed_[0].second, 7);
  EXPECT_EQ(executed_[0].first["type"], "scan\nREMOTE COMMAND OK id=8 type=x");
  for (auto& l : logs_) EXPECT_EQ(l.line.find('\n'), std::string::npos) << l.line;
  EXPECT_EQ(linesMatching("REMOTE COMMAND START").at(0),
            "REMOTE COMMAND START id=7 type=\"scan\\nREMOTE COMMAND OK id=8 type=x\"");
}

TEST_F(PollLoopTest, PollRepliesPublishWhatTheServerSaysAndKeepWhatItLeavesOut) {
  OJson metadata = {{"KEY-1", {{"label", "Bureau"}}}};
  thenOK(1, {{"key_metadata", metadata},
             {"public_ip", "  203.0.113.9 "},
             {"canonical_server_url", "https://Zanto.example/login.php?x=1"}});
  std::vector<bridgeState> seen;
  auto look = [&](OJson reply) {
    return [&, reply](const Sent&) {
      seen.push_back(bridgeSnapshot());
      return okReply(reply);
    };
  };
  then(1, look({{"canonical_server_url", "http://zanto.example"}, {"key_metadata", "none"}}));
  then(1, look({{"public_ip", 7}, {"key_metadata", OJson::object()}}));
  then(1, look(OJson::object()));
  run();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].keyMetadata, metadata);
  EXPECT_EQ(seen[0].publicIP, "203.0.113.9");
  EXPECT_EQ(seen[0].canonicalServerURL, "https://zanto.example");
  EXPECT_TRUE(seen[0].connected);
  EXPECT_EQ(seen[0].failures, 0);
  // An invalid origin and metadata of another type leave the values.
  EXPECT_EQ(seen[1].canonicalServerURL, "https://zanto.example");
  EXPECT_EQ(seen[1].keyMetadata, metadata);
  // A number is no address; an empty object replaces the metadata.
  EXPECT_EQ(seen[2].publicIP, "203.0.113.9");
  EXPECT_EQ(seen[2].keyMetadata, OJson::object());
}

TEST_F(PollLoopTest, AReplyForAnAddressLeftMeanwhilePublishesNothing) {
  thenOK(1);
  // The user moves to another server while this poll is out.
  then(1, [](const Sent&) {
    updateBridge([](bridgeState& s) {
      s.config.ServerURL = "https://other.example";
      s.token = "zsv_token-of-the-other-server-0123456789";
      s.connected = false;
      s.canonicalServerURL.clear();
      s.lastError = "Adresse ZANTO modifiée : réassociation du poste requise";
    });
    return okReply({{"canonical_server_url", "https://published-by-old.example"},
                    {"key_metadata", {{"KEY-OLD", OJson::object()}}}});
  });
  std::optional<bridgeState> seen;
  then(1, [&](const Sent&) {
    seen = bridgeSnapshot();
    return failReply(401, "jeton appareil invalide");
  });
  run();
  ASSERT_TRUE(seen);
  auto p = polls();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2]->origin, "https://other.example");
  EXPECT_EQ(seen->canonicalServerURL, "");
  EXPECT_EQ(seen->keyMetadata, OJson::object());
  EXPECT_FALSE(seen->connected);
  EXPECT_EQ(seen->lastError, "Adresse ZANTO modifiée : réassociation du poste requise");
}

TEST_F(PollLoopTest, OfflineAtTheStartWaitsInOneSecondStepsBeforePairing) {
  offlineReads_ = 3;
  std::string shown;
  then(1, [&](const Sent&) {
    shown = bridgeSnapshot().lastError;
    return okReply();
  });
  run();
  EXPECT_EQ(shown, "Mode hors ligne manuel");
  auto s = sleeps();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(std::vector<milliseconds>(s.begin(), s.begin() + 3),
            (std::vector<milliseconds>{1s, 1s, 1s}));
  EXPECT_EQ(pairingCalls_, 1);
  EXPECT_EQ(polls().at(0)->at, 3s);
}

TEST_F(PollLoopTest, PairingIsRetriedEvery5sAndTheRunEndsWhenTheNetworkGoesOff) {
  pairingFailures_ = 2;
  thenOK(1);
  run();
  EXPECT_EQ(pairingCalls_, 3);
  EXPECT_EQ(polls().at(0)->at, 10s);

  SetUp();
  sent_.clear();
  pairingCalls_ = 0;
  pairingFailures_ = 1;
  onPairingFailure_ = [this] { offlineReads_ = 1000; };
  const auto before = sleeps().size();
  run();
  EXPECT_EQ(pairingCalls_, 1);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(sleeps().size(), before);  // ended without a pause
}

TEST_F(PollLoopTest, SwitchingOfflineStopsPollsAndOnlineAgainSendsTheState) {
  thenOK(8);  // steady from the 6th poll on
  then(1, [&](const Sent&) {
    offlineReads_ = 4;  // read as the reply comes in, then at the top of three turns
    return okReply();
  });
  thenOK(2);
  run();
  auto p = polls();
  ASSERT_EQ(p.size(), 12u);
  // The steady pause, three offline turns of 1 s without a poll, then a
  // poll with the state.
  EXPECT_EQ(p[9]->at - p[8]->at, 5s + 3s);
  EXPECT_TRUE(p[9]->hasState());
  EXPECT_FALSE(p[10]->hasState());
}

TEST_F(PollLoopTest, APollAnsweredAfterGoingOfflineLeavesTheOfflineStateShown) {
  thenOK(8);  // steady from the 6th poll on
  std::vector<bridgeState> seen;
  then(1, [&](const Sent&) {
    // The dashboard switches offline while this poll is out.
    offlineReads_ = 2;
    updateBridge([](bridgeState& s) {
      s.connected = false;
      s.lastError = std::string(kOfflineManualError);
      s.failures = 0;
    });
    onSettingsRead_ = [&] {
      if (seen.size() < 2) seen.push_back(bridgeSnapshot());
    };
    return okReply({{"public_ip", "203.0.113.7"}});
  });
  thenOK(1);
  run();
  // Every look at the settings while offline, the one after the reply's
  // pause included, finds the channel shown down.
  ASSERT_EQ(seen.size(), 2u);
  for (const bridgeState& s : seen) {
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.lastError, "Mode hors ligne manuel");
    EXPECT_EQ(s.failures, 0);
  }
  EXPECT_EQ(seen[1].publicIP, "203.0.113.7");
}

TEST_F(PollLoopTest, OfflineInTheLoopShowsTheManualModeAndClearsFailures) {
  thenOK(6);
  then(1, [](const Sent&) { return failReply(0, "connection refused"); });
  then(1, [&](const Sent&) {
    offlineReads_ = 2;
    return failReply(0, "connection refused");
  });
  std::vector<bridgeState> seen;
  then(1, [&](const Sent&) {
    seen.push_back(bridgeSnapshot());
    return okReply();
  });
  run();
  ASSERT_EQ(seen.size(), 1u);
  // Seen at the first poll after the offline turns, before its reply.
  EXPECT_FALSE(seen[0].connected);
  EXPECT_EQ(seen[0].failures, 0);
  EXPECT_EQ(seen[0].lastError, "Mode hors ligne manuel");
  auto p = polls();
  ASSERT_EQ(p.size(), 10u);
  EXPECT_EQ(p[8]->at - p[7]->at, 2s + 2s);
  EXPECT_TRUE(p[8]->hasState());
  // Connected is announced again after the offline period.
  EXPECT_EQ(linesMatching("SERVER CONNECTED").size(), 2u);
}

TEST_F(PollLoopTest, ALostTokenIsPairedAgainEvery3sWithoutEndingTheRun) {
  thenOK(6);
  then(1, [&](const Sent&) {
    // An address change blanks the token while the loop waits.
    updateBridge([](bridgeState& s) { s.token = " "; });
    pairingFailures_ = 2;
    return okReply();
  });
  thenOK(1);
  run();
  auto p = polls();
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(pairingCalls_, 1 + 3);
  // Steady pause, two failed pairings with 3 s pauses, the third pairs.
  EXPECT_EQ(p[7]->at - p[6]->at, 5s + 3s + 3s);
  EXPECT_EQ(linesMatching("SERVER CONNECTED").size(), 2u);
}

class OutageTest : public PollLoopTest {
 protected:
  // The gap before each poll from index `from` on.
  std::vector<milliseconds> gapsFrom(std::size_t from) const {
    auto p = polls();
    std::vector<milliseconds> out;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < p.size(); ++i)
      out.push_back(p[i]->at - p[i - 1]->at);
    return out;
  }
  static std::vector<milliseconds> repeat(int n, milliseconds gap) {
    return std::vector<milliseconds>(static_cast<std::size_t>(n), gap);
  }
  static std::vector<milliseconds> join(std::initializer_list<std::vector<milliseconds>> parts) {
    std::vector<milliseconds> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  ScriptedWake wake{clock_, start_};
};

TEST_F(OutageTest, PollsFailingWithoutAResponseFor2MinutesAreSpacedOutDoublingTo60s) {
  wake_ = &wake;
  thenOK(1);
  then(70, [](const Sent& s) { return noResponse(s); });  // from 700 ms on
  thenOK(1);
  then(2, [](const Sent& s) { return noResponse(s); });
  run();
  // 2 s for the first 2 minutes (61 failures), then 4, 8, 16, 32 s and
  // 60 s from then on; after the poll that got through, 2 s again.
  EXPECT_EQ(gapsFrom(1), join({{700ms},
                               repeat(60, 2s),
                               {4s, 8s, 16s, 32s},
                               repeat(5, 60s),
                               {60s},  // the poll that got through
                               {5s, 2s, 2s}}));
  // The state report still rides on every attempt after a failure.
  const auto p = polls();
  for (std::size_t i = 2; i <= 71; ++i) EXPECT_TRUE(p.at(i)->hasState()) << i;
  EXPECT_EQ(linesMatching("SERVER CHANNEL BACKOFF"),
            std::vector<std::string>{
                "SERVER CHANNEL BACKOFF origin=\"https://zanto.example\" silent=120s"});
  EXPECT_EQ(wake.pauses, join({{4s, 8s, 16s, 32s}, repeat(6, 60s)}));
}

TEST_F(OutageTest, AnyResponseEvenARefusalEndsTheOutage) {
  thenOK(1);
  then(62, [](const Sent& s) { return noResponse(s); });  // spaced out from the 61st
  then(1, [](const Sent&) { return failReply(503, "HTTP 503"); });
  then(62, [](const Sent& s) { return noResponse(s); });
  run();
  EXPECT_EQ(gapsFrom(1), join({{700ms},
                               repeat(60, 2s),
                               {4s, 8s},  // the refusal came after 8 s
                               repeat(61, 2s),
                               {4s, 8s}}));
  EXPECT_EQ(linesMatching("SERVER CHANNEL BACKOFF").size(), 2u);
}

TEST_F(OutageTest, TheDashboardsRetryOrANetworkChangeEndsASpacedOutPauseAtOnce) {
  for (auto [why, word] : {std::pair{OutageWake::Reason::dashboard, "dashboard"},
                           std::pair{OutageWake::Reason::network, "network"}}) {
    SCOPED_TRACE(word);
    SetUp();
    sent_.clear();
    logs_.clear();
    const milliseconds base = elapsed();
    wake_ = &wake;
    thenOK(1);
    then(200, [](const Sent& s) { return noResponse(s); });
    // Failures from base + 700 ms; the 32 s pause runs from base + 148.7 s.
    wake.at(base + 160'700ms, why);
    run();
    const auto p = polls();
    ASSERT_GE(p.size(), 67u);
    EXPECT_EQ(p[65]->at - base, 160'700ms);
    EXPECT_TRUE(p[65]->hasState());
    // The outage counts anew: 2 s for 2 minutes, then spaced out again.
    auto gaps = gapsFrom(66);
    gaps.resize(64);
    EXPECT_EQ(gaps, join({repeat(60, 2s), {4s, 8s, 16s, 32s}}));
    EXPECT_EQ(
        linesMatching("SERVER CHANNEL RETRY"),
        std::vector<std::string>{"SERVER CHANNEL RETRY origin=\"https://zanto.example\" reason=" +
                                 std::string(word)});
    script_.clear();
  }
}

TEST_F(OutageTest, OnlyAWakeAfterThePollWentOutCounts) {
  wake_ = &wake;
  thenOK(1);
  // Before the poll at 30.7 s went out: forgotten.
  wake.at(30'000ms, OutageWake::Reason::network);
  then(62, [](const Sent& s) { return noResponse(s); });
  // A poll that hangs until its time-out, while the network changes.
  then(1, [&](const Sent& s) {
    wake.at(elapsed() + 5s, OutageWake::Reason::network);
    clock_.advance(12s);
    return noResponse(s);
  });
  then(1, [](const Sent& s) { return noResponse(s); });
  run();
  EXPECT_EQ(gapsFrom(1), join({{700ms}, repeat(60, 2s), {4s, 8s}, {12s}, {2s}}));
  EXPECT_EQ(linesMatching("SERVER CHANNEL RETRY").size(), 1u);
}

}  // namespace
}  // namespace zanto

namespace zanto {
namespace {

// The agent's end, at any step of the loop: the task's runs end at their
// next step, without another request and without a line of their own (the
// stopped pause is no retry, the cut poll no rejected token).
TEST_F(OutageTest, AStopEndsTheBridgeAtItsNextStepWithoutAnotherRequest) {
  struct Case {
    const char* when;
    std::function<void(ScriptedWake&)> arrange;
    std::size_t requests;
  };
  auto stopNow = [this] { stop_.request_stop(); };
  int count = 0;
  const Case cases[] = {
      {"offline before pairing",
       [&](ScriptedWake&) {
         offlineReads_ = 1000;
         onSettingsRead_ = [&] {
           if (++count == 3) stopNow();
         };
       },
       0},
      {"between pairing attempts",
       [&](ScriptedWake&) {
         pairingFailures_ = 1000;
         onPairingFailure_ = [&] {
           if (++count == 2) stopNow();
         };
       },
       0},
      {"in the steady pause",
       [&](ScriptedWake&) {
         thenOK(7);
         then(1, [&](const Sent&) {
           stopNow();
           return okReply();
         });
         thenOK(5);
       },
       8},
      {"offline in the loop",
       [&](ScriptedWake&) {
         thenOK(2);
         then(1, [&](const Sent&) {
           offlineReads_ = 1000;
           onSettingsRead_ = [&] {
             if (++count == 3) stopNow();
           };
           return okReply();
         });
         thenOK(5);
       },
       3},
      {"a poll cut in flight",
       [&](ScriptedWake&) {
         thenOK(1);
         then(1, [&](const Sent& s) {
           stopNow();
           return noResponse(s);
         });
         thenOK(5);
       },
       2},
      {"in a spaced-out pause",
       [&](ScriptedWake& w) {
         wake_ = &w;
         thenOK(1);
         then(61, [](const Sent& s) { return noResponse(s); });
         then(1, [&](const Sent& s) {
           // The stop ends the wake's pause as the running agent's does.
           stopNow();
           w.at(elapsed() + 1s, OutageWake::Reason::dashboard);
           return noResponse(s);
         });
         then(5, [](const Sent& s) { return noResponse(s); });
       },
       63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    SetUp();
    sent_.clear();
    logs_.clear();
    script_.clear();
    forgotten_.clear();
    pairingCalls_ = pairingFailures_ = offlineReads_ = count = 0;
    onPairingFailure_ = onSettingsRead_ = nullptr;
    stop_ = std::stop_source();
    ScriptedWake caseWake{clock_, start_};
    wake_ = nullptr;
    c.arrange(caseWake);
    PollLoopDeps d = deps();
    // Every turn of every wait reads the settings: a loop that goes on
    // after the stop is ended here rather than hanging the test.
    d.networkSettings = [read = d.networkSettings, this, turns = 0]() mutable {
      if (stop_.stop_requested() && ++turns > 50)
        throw std::runtime_error("the loop went on after the stop");
      return read();
    };
    EXPECT_NO_THROW(runRemoteBridge(d));
    EXPECT_EQ(sent_.size(), c.requests);
    EXPECT_TRUE(forgotten_.empty());
    EXPECT_TRUE(linesMatching("SERVER CHANNEL RETRY").empty());
    EXPECT_TRUE(linesMatching("SERVER TOKEN REJECTED").empty());
  }
  wake_ = nullptr;
}

}  // namespace
}  // namespace zanto
