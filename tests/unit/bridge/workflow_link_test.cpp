#include "bridge/workflow_link.h"

#include <gtest/gtest.h>

#include "bridge/pairing_requests.h"
#include "browser_api/pairing.h"
#include "core/bridge_state.h"
#include "support/devserver.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

class WorkflowLink : public testing::MemoryEnv {
 protected:
  void SetUp() override {
    MemoryEnv::SetUp();
    ASSERT_TRUE(server_.ok()) << server_.startError();
    resetBridgeStateForTest();
  }
  void TearDown() override {
    EXPECT_EQ(server_.violations(), nlohmann::json::array());
    resetBridgeStateForTest();
    MemoryEnv::TearDown();
  }
  testing::DevServer server_;
};

TEST_F(WorkflowLink, RequestsGoWithTheBridgesOriginAndToken) {
  const BridgeLink link = serverBridgeLink();
  EXPECT_EQ(link.origin(), "");
  EXPECT_TRUE(link.channel().deviceToken.empty());

  const std::string uid = "ZTVL-0123456789abcdef0123456789abcdef";
  const std::string bootstrap = server_.bootstrap().value("token", "");
  auto token = remotePair(server_.origin(), uid, "", bootstrap, std::string(64, 'a'));
  ASSERT_TRUE(token) << token.error().message;
  updateBridge([&](bridgeState& s) {
    s.config = remoteConfig{server_.origin(), uid};
    s.token = *token;
  });
  EXPECT_EQ(link.origin(), server_.origin());
  const DeviceChannel channel = link.channel();
  EXPECT_EQ(channel.origin, server_.origin());
  EXPECT_EQ(channel.deviceToken.view(), *token);

  auto polled = link.remoteJSON(channel, OJson{{"action", "poll"}}, 12s);
  ASSERT_TRUE(polled) << polled.error().message;
  EXPECT_EQ(polled->value("ok", false), true);

  server_.fault(
      {{"kind", "status"}, {"action", "poll"}, {"status", 403}, {"error", "poste bloque"}});
  auto refused = link.remoteJSON(channel, OJson{{"action", "poll"}}, 12s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "poste bloque");
  // The refused poll counts too, hence two. The body passed to remoteJSON held only the action, so
  // device_uid was added on the way.
  nlohmann::json polls = server_.requests("poll");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0]["device_uid"], uid);
}

}  // namespace
}  // namespace zanto
