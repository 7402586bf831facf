#include "dashboard/launch_handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/constants.h"
#include "core/state_dir.h"
#include "core/util.h"
#include "dashboard/dashboard_fixture.h"
#include "support/manual_clock.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;

TEST(LaunchChallenges, EachAgentNonceServesOnceWithinItsLifetime) {
  testing::ManualClock clock;
  LaunchChallenges challenges(clock);
  const std::string launch = randomToken();
  const std::string agent(challenges.issue(launch).view());
  EXPECT_TRUE(wellFormedNonce(agent));
  EXPECT_NE(agent, launch);
  auto taken = challenges.take(agent);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->view(), launch);
  EXPECT_FALSE(challenges.take(agent));  // spent

  const std::string late(challenges.issue(launch).view());
  clock.advance(kLaunchChallengeLifetime);
  EXPECT_FALSE(challenges.take(late));
  for (const std::string& other : {std::string(), launch, late.substr(1)})
    EXPECT_FALSE(challenges.take(other)) << other;

  // A flood of greetings keeps only the newest.
  std::vector<std::string> many;
  for (std::size_t i = 0; i <= kLaunchChallengesKept; ++i)
    many.emplace_back(challenges.issue(launch).view());
  EXPECT_FALSE(challenges.take(many.front()));
  EXPECT_TRUE(challenges.take(many.back()));
}

class LaunchRoutes : public testing::DashboardEnv {
 protected:
  static RecordingWriter post(http::Handler handler, const OJson& body) {
    http::Request r;
    r.method = "POST";
    r.path = "/v1/gui-launch";
    r.body = encodeJSON(body);
    RecordingWriter w;
    handler(w, r);
    return w;
  }
  struct Greeting {
    std::string launchNonce;
    std::string agentNonce;
  };
  Greeting greet() {
    Greeting g{randomToken(), {}};
    auto w = post(handleGUIHello, {{"nonce", g.launchNonce}});
    EXPECT_EQ(w.status, 200) << w.body;
    const OJson reply = w.json();
    g.agentNonce = reply.value("nonce", "");
    EXPECT_EQ(reply.value("version", ""), kAgentVersion);
    // Only the token's holder could have made this proof.
    EXPECT_EQ(reply.value("proof", ""),
              helloProof(guiToken(), g.launchNonce, g.agentNonce, kAgentVersion));
    EXPECT_NE(reply.value("proof", ""),
              helloProof(randomToken(), g.launchNonce, g.agentNonce, kAgentVersion));
    EXPECT_EQ(w.body.find(guiToken()), std::string::npos);
    return g;
  }
};

TEST_F(LaunchRoutes, AGreetingNeedsAWellFormedNonce) {
  for (const OJson& body : {OJson::object(), OJson{{"nonce", 7}}, OJson{{"nonce", "abc"}},
                            OJson{{"nonce", std::string(64, 'G')}}}) {
    auto w = post(handleGUIHello, body);
    EXPECT_EQ(w.status, 400) << body.dump();
  }
  greet();
}

// Only a request signed with the token over this greeting's nonces passes,
// once; what it opens is a launcher file that only this user reads.
TEST_F(LaunchRoutes, OnlyASignedRequestOpensTheDashboard) {
  const std::string token = guiToken();
  struct Case {
    const char* what;
    std::function<OJson(const Greeting&)> body;
  };
  const Case refused[] = {
      {"another key",
       [](const Greeting& g) {
         return OJson{{"action", "open"},
                      {"mac", launchRequestMac(randomToken(), "open", g.agentNonce, g.launchNonce)},
                      {"nonce", g.agentNonce}};
       }},
      {"the signature of another action",
       [&](const Greeting& g) {
         return OJson{{"action", "open"},
                      {"mac", launchRequestMac(token, "quit", g.agentNonce, g.launchNonce)},
                      {"nonce", g.agentNonce}};
       }},
      {"nonces swapped",
       [&](const Greeting& g) {
         return OJson{{"action", "open"},
                      {"mac", launchRequestMac(token, "open", g.launchNonce, g.agentNonce)},
                      {"nonce", g.agentNonce}};
       }},
      {"a nonce never given", [&](const Greeting& g) {
         const std::string made = randomToken();
         return OJson{{"action", "open"},
                      {"mac", launchRequestMac(token, "open", made, g.launchNonce)},
                      {"nonce", made}};
       }}};
  for (const auto& c : refused) {
    auto w = post(handleGUILaunch, c.body(greet()));
    EXPECT_EQ(w.status, 403) << c.what;
    EXPECT_EQ(w.body, kGUITokenRefusal) << c.what;
  }

  const Greeting g = greet();
  const OJson signed_{{"action", "open"},
                      {"mac", launchRequestMac(token, "open", g.agentNonce, g.launchNonce)},
                      {"nonce", g.agentNonce}};
  auto opened = post(handleGUILaunch, signed_);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string name = opened.json().value("launcher", "");
  EXPECT_TRUE(isLauncherName(name)) << name;
  EXPECT_EQ(opened.json().value("proof", ""), launcherProof(token, g.launchNonce, name));
  struct stat st {};
  ASSERT_EQ(::stat(statePath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(post(handleGUILaunch, signed_).status, 403);  // a replay
}

}  // namespace
}  // namespace zanto
