// The transport and the embedded block against the development ZANTO
// server, an independent and strict peer: it records every departure from
// the protocol as a violation, and writes personalised downloads itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "bridge/embedded_block.h"
#include "bridge/http_client.h"
#include "bridge/transport.h"
#include "core/bridge_state.h"
#include "core/state_dir.h"
#include "support/manual_clock.h"
#include "support/test_paths.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DevServerPeer : public ::testing::Test {
 protected:
  // The server announces itself with two lines on its standard output, first its origin, then the
  // control secret. Reading them blocks until the server has printed them, so the tests need no
  // fixed address and no start-up pause.
  void SetUp() override {
    resetBridgeStateForTest();
    const std::string main =
        std::string(::zanto::testing::fixturesDir()) + "/../../tools/devserver/main.mjs";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // The child makes the pipe its standard output and becomes node. If exec fails it leaves
    // through _exit, which runs none of the exit handlers and flushes none of the buffers
    // inherited from the test program.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("node", "node", main.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so only the child's side keeps the pipe open. If
    // node cannot start, the child exits and fgets returns null at end of file instead of waiting
    // for ever.
    FILE* lines = ::fdopen(out[0], "r");
    char buf[256];
    ASSERT_NE(std::fgets(buf, sizeof buf, lines), nullptr) << "devserver did not start";
    origin_ = std::string(buf, std::strcspn(buf, "\n"));
    ASSERT_NE(std::fgets(buf, sizeof buf, lines), nullptr);
    secret_ = std::string(buf, std::strcspn(buf, "\n"));
    std::fclose(lines);
    char tmpl[] = "/tmp/zanto-devpeer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp. A pid of -1 must not reach
    // kill, where it means every process the user may signal. Waiting afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    resetBridgeStateForTest();
  }

  // One control API call; its JSON reply.
  OJson control(const std::string& method, const std::string& path, const OJson& body = {}) {
    const std::string text = body.is_null() ? std::string() : body.dump();
    HttpCall call;
    call.method = method;
    call.url = origin_ + "/_devserver" + path;
    call.headers = {{"X-Devserver-Secret", secret_}, {"Content-Type", "application/json"}};
    call.body = text;
    call.timeout = 30s;
    call.connectTimeout = 30s;
    call.bodyLimit = 1 << 24;
    HttpExchange ex = performHTTP(call);
    EXPECT_EQ(ex.status, 200) << path << ": " << (ex.outcome ? "" : ex.outcome.error().message)
                              << ex.body;
    return OJson::parse(ex.body, nullptr, false);
  }
  OJson violations() { return control("GET", "/violations").value("violations", OJson::array()); }
  // A pairing with a fresh bootstrap token, for the device "ZTVL-" and 32
  // times uid, whose secret is 64 times secret.
  OJson pairRequest(char uid, char secret) {
    const std::string bootstrap = control("POST", "/bootstrap", OJson::object())["token"];
    return {{"action", "pair"},
            {"code", ""},
            {"bootstrap_token", bootstrap},
            {"device_uid", "ZTVL-" + std::string(32, uid)},
            {"device_secret", std::string(64, secret)},
            {"version", "1.6.42"},
            {"os", "darwin"},
            {"arch", "amd64"},
            {"hostname", "desk-mac"}};
  }

  pid_t pid_ = -1;
  std::string origin_, secret_, dir_;
  testing::ManualClock clock_;
};

TEST_F(DevServerPeer, PairPollFaultsAndProbeWithoutViolation) {
  // One request after another on a clock that does not move: the rules on
  // the poll loop's timing are the next test's.
  control("POST", "/checks", {{"cadence", false}});
  updateBridge([&](bridgeState& s) { s.config.ServerURL = origin_; });
  RemoteReply paired = remoteJSON(origin_ + "/", "", pairRequest('a', 'b'), 15s, clock_);
  ASSERT_TRUE(paired.ok()) << paired.outcome.error().message;
  const std::string token = replyText(*paired.reply, "token");
  ASSERT_GE(token.size(), 32u);

  RemoteReply polled = remoteJSON(origin_, token, OJson{{"action", "poll"}}, 12s, clock_);
  ASSERT_TRUE(polled.ok()) << polled.outcome.error().message;

  control("POST", "/faults", {{"kind", "reset"}, {"action", "poll"}});
  RemoteReply afterReset = remoteJSON(origin_, token, OJson{{"action", "poll"}}, 12s, clock_);
  EXPECT_TRUE(afterReset.ok());
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>{120ms});

  control("POST", "/faults",
          {{"kind", "status"}, {"action", "poll"}, {"status", 403}, {"error", "poste bloqué"}});
  RemoteReply refused = remoteJSON(origin_, token, OJson{{"action", "poll"}}, 12s, clock_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.outcome.error().message, "poste bloqué");

  control("POST", "/revoke", {{"token", token}});
  RemoteReply revoked = remoteJSON(origin_, token, OJson{{"action", "poll"}}, 12s, clock_);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.status, 401);

  EXPECT_TRUE(probeRemoteServer(origin_));
  EXPECT_TRUE(bridgeSnapshot().serverReachable);
  EXPECT_EQ(violations(), OJson::array()) << violations().dump(2);
}

// On the real clock, with the server's timing rules on: every way a
// connection breaks is retried once, 120 ms later, and never a third time.
TEST_F(DevServerPeer, BrokenConnectionsAreRetriedAsTheStrictPeerExpects) {
  RemoteReply paired = remoteJSON(origin_, "", pairRequest('c', 'd'), 15s);
  ASSERT_TRUE(paired.ok()) << paired.outcome.error().message;
  const std::string token = replyText(*paired.reply, "token");
  // The secret's registration: a request the poll loop's pauses do not
  // govern, so only the transport's rules apply.
  const OJson registration{{"action", "register_secret"}, {"device_secret", std::string(64, 'd')}};
  for (const char* kind : {"reset", "close", "cut"}) {
    SCOPED_TRACE(kind);
    control("POST", "/faults", {{"kind", kind}, {"action", "register_secret"}});
    RemoteReply sent = remoteJSON(origin_, token, registration, 12s);
    EXPECT_TRUE(sent.ok()) << sent.outcome.error().message;
  }
  control("POST", "/faults", {{"kind", "reset"}, {"action", "register_secret"}, {"count", 3}});
  RemoteReply failed = remoteJSON(origin_, token, registration, 12s);
  EXPECT_FALSE(failed.ok());
  const OJson requests = control("GET", "/requests?action=register_secret")["requests"];
  EXPECT_EQ(requests.size(), 8u) << "two attempts for each broken connection";
  EXPECT_EQ(control("GET", "/faults")["faults"].size(), 1u) << "the third reset never used";
  EXPECT_EQ(violations(), OJson::array()) << violations().dump(2);
}

TEST_F(DevServerPeer, ItsPersonalisedDownloadIsReadByTheAgentsReader) {
  const std::string output = dir_ + "/zanto_sorvane";
  OJson made = control("POST", "/download",
                       {{"executable", ::zanto::testing::agentBinary()}, {"output", output}});
  const std::string token = made.value("token", "");
  ASSERT_FALSE(token.empty()) << made.dump();
  auto image = readWholeFile(output, kAnySize);
  ASSERT_TRUE(image);
  auto at = findEmbeddedBlock(*image);
  ASSERT_TRUE(at) << at.error().message;
  auto read = readEmbeddedBlock(std::string_view(*image).substr(*at, kEmbeddedBlockSize));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->BootstrapToken, token);
  EXPECT_EQ((*read)->ServerURL, origin_);
}

}  // namespace
}  // namespace zanto
