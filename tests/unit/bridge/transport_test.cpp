#include "bridge/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <stop_token>
#include <thread>

#include "core/bridge_state.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "core/util.h"
#include "support/manual_clock.h"
#include "support/memory_env.h"
#include "support/test_http_server.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestHttpServer;

// Long enough that a slow machine does not turn a success into a time-out; the test of the
// time-out passes its own 300ms.
constexpr auto kGenerous = 20s;
const std::string kToken = "tok-0123456789abcdef0123456789abcdef";

class TransportTest : public testing::MemoryEnv {
 protected:
  static constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                    "HTTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                                    "no_proxy",    "NO_PROXY"};
  void SetUp() override {
    MemoryEnv::SetUp();
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) savedProxy_.emplace_back(name, v);
      ::unsetenv(name);
    }
    resetBridgeStateForTest();
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : savedProxy_) ::setenv(name.c_str(), value.c_str(), 1);
    resetBridgeStateForTest();
    MemoryEnv::TearDown();
  }
  RemoteReply post(const std::string& origin, const OJson& body = OJson{{"action", "poll"}},
                   std::chrono::milliseconds timeout = kGenerous) {
    return remoteJSON(origin, kToken, body, timeout, clock_);
  }
  static void configure(const std::string& origin, bool reachable) {
    updateBridge([&](bridgeState& s) {
      s.config.ServerURL = origin;
      s.serverReachable = reachable;
    });
  }
  static bool reachable() { return bridgeSnapshot().serverReachable; }
  // An origin where nothing listens.
  static std::string closedOrigin() {
    TestHttpServer gone;
    return gone.origin();
  }
  // Trusted beside the system's authorities, as the program names them.
  void trust(const std::string& pem) {
    const std::string file = home() + "/trust-anchors.pem";
    std::ofstream(file, std::ios::app) << pem;
    ports().trustAnchors = file;
  }

  testing::ManualClock clock_;
  std::vector<std::pair<std::string, std::string>> savedProxy_;
};

TEST_F(TransportTest, RequestShape) {
  TestHttpServer server;
  OJson body = OJson::object();
  body["state_refresh"] = true;
  body["action"] = "poll";
  body["note"] = "a<b & c";
  RemoteReply r = remoteJSON(server.origin() + "//", kToken, body, kGenerous, clock_);
  ASSERT_TRUE(r.ok()) << r.outcome.error().message;
  EXPECT_EQ(r.status, 200);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& q = seen[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/sorvane_agent_api.php");
  EXPECT_EQ(q.body, R"({"action":"poll","note":"a\u003cb \u0026 c","state_refresh":true})");
  std::vector<std::pair<std::string, std::string>> want{
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Connection", "close"},
      {"User-Agent", "ZANTO-Sorvane/1.6.42 (darwin/amd64)"},
      {"Authorization", "Bearer " + kToken},
      {"X-Zanto-Sorvane-Token", kToken},
      {"X-Zanto-Vostrel-Token", kToken},
  };
  for (const auto& [name, value] : want) {
    auto it = std::find_if(q.headers.begin(), q.headers.end(),
                           [&](const auto& h) { return h.first == name; });
    ASSERT_NE(it, q.headers.end()) << name << " (exact spelling)";
    EXPECT_EQ(it->second, value) << name;
  }
  EXPECT_FALSE(q.hasHeader("Expect"));
  EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
}

TEST_F(TransportTest, EmptyTokenSendsNoTokenHeader) {
  TestHttpServer server;
  // An empty token means no header at all, not a header with an empty value, as in a pairing
  // request.
  ASSERT_TRUE(remoteJSON(server.origin(), "", OJson{{"action", "pair"}}, kGenerous, clock_).ok());
  auto q = server.requests().at(0);
  for (const char* h : {"Authorization", "X-Zanto-Sorvane-Token", "X-Zanto-Vostrel-Token"})
    EXPECT_FALSE(q.hasHeader(h)) << h;
}

TEST_F(TransportTest, StatusOkAndErrorRule) {
  struct Case {
    int status;
    std::string body;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {200, R"({"ok":true,"n":1})", nullptr},
      {201, R"({"n":1})", nullptr},
      {200, R"({"ok":"false","n":1})", nullptr},
      {200, "not json", "réponse du Centre ZANTO illisible"},
      {200, "[1,2]", "réponse du Centre ZANTO illisible"},
      {200, R"({"ok":false})", "HTTP 200"},
      {200, R"({"ok":false,"error":"refus serveur"})", "refus serveur"},
      {403, R"({"error":"jeton révoqué"})", "jeton révoqué"},
      {400, R"({"ok":true})", "HTTP 400"},
      {404, R"({"error":""})", "HTTP 404"},
      {404, R"({"error":5})", "HTTP 404"},
      {500, "<html>oops</html>", "HTTP 500"},
      {302, "", "HTTP 302"},
  };
  TestHttpServer server;
  configure(server.origin(), false);
  for (const auto& c : cases) {
    server.queue({Reply::answer(c.status, c.body)});
    RemoteReply r = post(server.origin());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.reply.has_value()) << c.body;
    EXPECT_TRUE(reachable()) << c.body;
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.outcome.error().message, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.outcome.error().message;
      EXPECT_EQ(r.reply->value("n", 0), c.body.find("\"n\"") != std::string::npos ? 1 : 0);
    }
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

// A 2xx reply the agent cannot read may have held a command the server has
// already handed out: a failure, logged with its size and reason.
TEST_F(TransportTest, UnreadableReplyIsLoggedAndFails) {
  TestHttpServer server;
  const std::string body = R"({"ok":true,"command":{"id":41,"type":"scan")";
  server.queue({Reply::answer(200, body)});
  RemoteReply r = post(server.origin());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.outcome.error().message, "réponse du Centre ZANTO illisible");
  flushLog();
  auto log = readWholeFile(statePath("zanto_sorvane.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("SERVER REPLY UNREADABLE action=poll status=200 size=" +
                      std::to_string(body.size()) + " reason=\"[json.exception.parse_error.101] "),
            std::string::npos)
      << *log;
}

// A token that is not visible ASCII would write headers of its own: nothing
// is sent with it.
TEST_F(TransportTest, UnsafeTokenIsNeverSent) {
  TestHttpServer server;
  RemoteReply r = remoteJSON(server.origin(), "A" + std::string(40, 'A') + "\r\nX-Injected: yes",
                             OJson{{"action", "poll"}}, kGenerous, clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.outcome.error().message, "jeton appareil refuse : caracteres non autorises");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransportTest, BrokenConnectionsAreRetriedOnceAfter120ms) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool ok;
    int status;
  };
  const Case cases[] = {
      {"reset then answer", {Reply::fault(Reply::Kind::Reset)}, true, 200},
      {"closed then answer", {Reply::fault(Reply::Kind::Close)}, true, 200},
      {"body cut then answer", {Reply::fault(Reply::Kind::CutBody)}, true, 200},
      {"two resets",
       {Reply::fault(Reply::Kind::Reset), Reply::fault(Reply::Kind::Reset)},
       false,
       0},
      {"two cut bodies",
       {Reply::fault(Reply::Kind::CutBody), Reply::fault(Reply::Kind::CutBody)},
       false,
       200},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    testing::ManualClock clock;
    server.queue(c.replies);
    RemoteReply r =
        remoteJSON(server.origin(), kToken, OJson{{"action", "poll"}}, kGenerous, clock);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (!r.ok() ? r.outcome.error().message : "");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.ok) {
      EXPECT_FALSE(r.reply.has_value()) << c.name;
      EXPECT_FALSE(r.outcome.error().message.empty()) << c.name;
    }
    EXPECT_EQ(server.requests().size(), 2u) << c.name;
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{120ms}) << c.name;
    // Both attempts carry the same body.
    auto seen = server.requests();
    EXPECT_EQ(seen[0].body, seen[1].body) << c.name;
  }
}

TEST_F(TransportTest, TimeOutAndRefusedConnectionAreNotRetried) {
  TestHttpServer server;
  configure(server.origin(), true);
  server.queue({Reply::fault(Reply::Kind::Hang)});
  RemoteReply hung = post(server.origin(), OJson{{"action", "poll"}}, 300ms);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.status, 0);
  EXPECT_FALSE(hung.reply.has_value());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(reachable());

  RemoteReply refused = post(closedOrigin());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(clock_.sleeps().empty());

  // The address is part of the message, and "eof" in it says nothing of the
  // connection: this time-out was retried once as a broken connection.
  TestHttpServer geoffrey;
  geoffrey.queue({Reply::fault(Reply::Kind::Hang), Reply::fault(Reply::Kind::Hang)});
  RemoteReply late = post(geoffrey.origin() + "/geoffrey", OJson{{"action", "poll"}}, 300ms);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.outcome.error().message.find("/geoffrey/"), std::string::npos);
  EXPECT_EQ(geoffrey.requests().size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The agent's end cuts a poll the server holds open, long before its
// time-out, and one asked after the stop is not left to wait either.
TEST_F(TransportTest, AStopCutsAnExchangeInFlight) {
  TestHttpServer server;
  server.queue({Reply::fault(Reply::Kind::Hang), Reply::fault(Reply::Kind::Hang)});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  RemoteReply cut = remoteJSON(server.origin(), kToken, OJson{{"action", "poll"}}, kGenerous,
                               clock_, stop.get_token());
  RemoteReply late = remoteJSON(server.origin(), kToken, OJson{{"action", "poll"}}, kGenerous,
                                clock_, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous / 2);
  for (const RemoteReply& r : {cut, late}) {
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.reply.has_value());
  }
}

// The kind of a failure comes from where it happened: the transfer's error
// code, or the status of a reply that arrived.
TEST_F(TransportTest, EachFailureCarriesItsKind) {
  auto authority = testing::makeAuthority("ZANTO test authority");
  TestHttpServer tls(testing::issueServerCertificate(authority, "IP:127.0.0.1"));
  TestHttpServer server;
  struct Case {
    const char* name;
    std::string origin;
    std::vector<Reply> replies;
    ChannelFault fault;
    std::chrono::milliseconds timeout = kGenerous;
  };
  const Case cases[] = {
      {"nothing listens", closedOrigin(), {}, ChannelFault::Unreachable},
      {"two resets",
       server.origin(),
       {Reply::fault(Reply::Kind::Reset), Reply::fault(Reply::Kind::Reset)},
       ChannelFault::Unreachable},
      {"no answer in time",
       server.origin(),
       {Reply::fault(Reply::Kind::Hang)},
       ChannelFault::Timeout,
       300ms},
      {"a name that does not resolve", "http://centre.invalid", {}, ChannelFault::HostNotFound},
      {"an authority the Mac does not trust", tls.origin(), {}, ChannelFault::Certificate},
      {"503 with a text",
       server.origin(),
       {Reply::answer(503, R"({"ok":false,"error":"maintenance"})")},
       ChannelFault::ServerError},
      {"403", server.origin(), {Reply::answer(403, "{}")}, ChannelFault::Refused},
      {"ok false", server.origin(), {Reply::answer(200, R"({"ok":false})")}, ChannelFault::Refused},
      {"2xx that cannot be read",
       server.origin(),
       {Reply::answer(200, "<html>")},
       ChannelFault::UnreadableReply},
  };
  for (const auto& c : cases) {
    server.queue(c.replies);
    RemoteReply r = post(c.origin, OJson{{"action", "poll"}}, c.timeout);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.fault, c.fault) << c.name << ": " << r.outcome.error().message;
  }
  server.queue({Reply::answer(200, R"({"ok":true})")});
  EXPECT_EQ(post(server.origin()).fault, ChannelFault::None);

  // The probe tells the same kinds apart.
  EXPECT_EQ(probeServer(tls.origin()).fault, ChannelFault::Certificate);
  EXPECT_EQ(probeServer("http://centre.invalid").fault, ChannelFault::HostNotFound);
  server.queue({Reply::answer(502, "")});
  EXPECT_EQ(probeServer(server.origin()).fault, ChannelFault::ServerError);
  server.queue({Reply::answer(404, "")});
  const ServerProbe found = probeServer(server.origin());
  EXPECT_TRUE(found.reachable);
  EXPECT_EQ(found.fault, ChannelFault::None);
}

TEST_F(TransportTest, ReplyBodyIsReadUpTo1MiB) {
  TestHttpServer server;
  const std::string fits = R"({"ok":true,"pad":")" + std::string((1 << 20) - 20, 'a') + "\"}";
  ASSERT_LE(fits.size(), kMaxReplyBytes);
  const std::string over = R"({"ok":false,"pad":")" + std::string(2 << 20, 'a') + "\"}";
  server.queue({Reply::answer(200, fits), Reply::answer(200, over), Reply::answer(500, over)});

  RemoteReply whole = post(server.origin());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.reply->value("pad", "").size(), (1u << 20) - 20);

  // Cut at 1 MiB, it cannot be read: a failure (it said ok false, and might
  // have carried a command), never a success with nothing in it.
  RemoteReply cut = post(server.origin());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.outcome.error().message, kUnreadableReply);
  EXPECT_EQ(*cut.reply, OJson::object());

  RemoteReply failed = post(server.origin());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.outcome.error().message, "HTTP 500");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(TransportTest, ReachabilityFlagFollowsOnlyTheConfiguredOrigin) {
  TestHttpServer server;
  const std::string configured = "http://localhost:" + std::to_string(server.port());
  configure(configured, false);
  ASSERT_TRUE(post("http://LOCALHOST:" + std::to_string(server.port()) + "/").ok());
  EXPECT_TRUE(reachable());
  EXPECT_FALSE(post(closedOrigin()).ok());
  EXPECT_TRUE(reachable()) << "another origin leaves the flag";

  setRemoteServerReachable(" " + configured + "// ", false);
  EXPECT_FALSE(reachable());
  setRemoteServerReachable("https://elsewhere.example", true);
  EXPECT_FALSE(reachable());

  // A request that cannot even be made says nothing about the server.
  configure("https://bad host", true);
  // The space makes the URL invalid, so the flag stays up even though this is the configured
  // origin.
  EXPECT_FALSE(post("https://bad host").ok());
  EXPECT_TRUE(reachable());

  configure("", false);
  setRemoteServerReachable("https://elsewhere.example", true);
  EXPECT_TRUE(reachable()) << "with no configured origin any origin counts";
}

TEST_F(TransportTest, ProbeCountsAnyStatusBelow500) {
  TestHttpServer server;
  configure(server.origin(), false);
  struct Case {
    int status;
    bool reachable;
  };
  // 499 and 500 mark the border: below it the server counts as reachable, whatever the page, and
  // from it on as down. The probe returns the verdict and also writes it to the flag.
  for (auto c : {Case{404, true}, Case{200, true}, Case{302, true}, Case{499, true},
                 Case{502, false}, Case{500, false}}) {
    server.queue({Reply::answer(c.status, "")});
    EXPECT_EQ(probeRemoteServer(server.origin() + "/"), c.reachable) << c.status;
    EXPECT_EQ(reachable(), c.reachable) << c.status;
  }
  auto q = server.requests().at(0);
  EXPECT_EQ(q.method, "HEAD");
  EXPECT_EQ(q.target, "/login.php");
  EXPECT_EQ(q.header("User-Agent"), "ZANTO-Sorvane/1.6.42 (darwin/amd64)");
  EXPECT_FALSE(q.hasHeader("Authorization"));

  configure(server.origin(), true);
  EXPECT_FALSE(probeRemoteServer(closedOrigin()));
  EXPECT_TRUE(reachable()) << "another origin leaves the flag";
  configure(closedOrigin(), true);
  // bridgeOrigin() gives back the address configured above; a second closedOrigin() could have
  // another port and would not match it.
  EXPECT_FALSE(probeRemoteServer(bridgeOrigin()));
  EXPECT_FALSE(reachable());
}

TEST_F(TransportTest, CertificatesAreVerifiedAgainstTheMacsTrust) {
  auto authority = testing::makeAuthority("ZANTO test authority");
  TestHttpServer server(testing::issueServerCertificate(authority, "IP:127.0.0.1"));
  auto otherAuthority = testing::makeAuthority("someone else");
  TestHttpServer wrongName(testing::issueServerCertificate(authority, "DNS:other.test"));

  RemoteReply untrusted = post(server.origin());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_NE(untrusted.outcome.error().message.find("certificate"), std::string::npos)
      << untrusted.outcome.error().message;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(probeRemoteServer(server.origin()));

  trust(otherAuthority.certificate);
  EXPECT_FALSE(post(server.origin()).ok()) << "only the authorities the Mac trusts count";
  trust(authority.certificate);
  RemoteReply trusted = post(server.origin());
  ASSERT_TRUE(trusted.ok()) << trusted.outcome.error().message;
  EXPECT_TRUE(probeRemoteServer(server.origin()));
  EXPECT_FALSE(post(wrongName.origin()).ok()) << "a certificate for another name is refused";
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(TransportTest, ProxyFromTheEnvironmentButNeverForLoopback) {
  auto authority = testing::makeAuthority("ZANTO test authority");
  TestHttpServer server(
      testing::issueServerCertificate(authority, "DNS:zanto.test,DNS:localhost,IP:127.0.0.1"));
  trust(authority.certificate);
  const std::string port = std::to_string(server.port());

  for (const char* variable : {"https_proxy", "HTTPS_PROXY"}) {
    testing::ConnectProxy proxy;
    ::setenv(variable, proxy.url().c_str(), 1);
    RemoteReply viaProxy = post("https://zanto.test:" + port);
    ASSERT_TRUE(viaProxy.ok()) << variable << ": " << viaProxy.outcome.error().message;
    EXPECT_TRUE(probeRemoteServer("https://zanto.test:" + port)) << variable;
    EXPECT_EQ(proxy.requestLines(),
              (std::vector<std::string>(2, "CONNECT zanto.test:" + port + " HTTP/1.1")))
        << variable;

    ASSERT_TRUE(post("https://127.0.0.1:" + port).ok()) << variable;
    ASSERT_TRUE(post("https://localhost:" + port).ok()) << variable;
    EXPECT_TRUE(probeRemoteServer("https://127.0.0.1:" + port)) << variable;
    EXPECT_EQ(proxy.requestLines().size(), 2u) << variable << ": loopback went through the proxy";
    ::unsetenv(variable);
  }
  EXPECT_EQ(server.requests().size(), 10u);
}

}  // namespace
}  // namespace zanto
