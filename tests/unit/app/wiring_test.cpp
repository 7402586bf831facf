#include "app/wiring.h"

#include <gtest/gtest.h>

#include "bridge/remote_command.h"
#include "browser_api/pairing.h"
#include "inventory/observer.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

class Wiring : public testing::MemoryEnv {
 protected:
  void SetUp() override {
    MemoryEnv::SetUp();
    resetKeyObserverForTest();
    resetPairingForTest("000000");
  }
};

// Each workflow row reaches its workflow with the payload's members: the
// workflow's own refusals come back.
TEST_F(Wiring, KeyWorkflowsAnswerTheirServerCommands) {
  builtSubsystems();
  struct Case {
    const char* command;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"sign","payload":{"message":"challenge"}})", "demande de signature invalide"},
      {R"({"type":"sign","payload":{"accepted_keys":[1,"ZANTO-K-000001"],"message":"challenge"}})",
       "aucune ZAVORIVA approuvee compatible n'est presente"},
      {R"({"type":"portable_prepare","payload":{"mount_hint":"/Volumes/K","owner":"Anna"}})",
       "support USB non selectionne"},
      {R"({"type":"portable_finalize","payload":{"generation_id":"g1","key_uid":"k"}})",
       "finalisation ZAVORIVA incomplete"},
      {R"({"type":"portable_finalize",)"
       R"("payload":{"generation_id":"g1","key_uid":"k","filename":"f.zanto"}})",
       "generation ZAVORIVA expiree; recommencez"},
      {R"({"type":"mobile_sign","payload":{"request_platform":"desktop"}})",
       "commande mobile_sign refusee : la demande ne provient pas d'un smartphone ou d'une "
       "tablette"},
      {R"({"type":"Sign"})", "commande serveur non supportee: Sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RemoteCommandResult r = executeRemoteCommand(OJson::parse(c.command), 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.outcome.error().message, c.error);
    EXPECT_FALSE(r.result);
  }
  EXPECT_TRUE(desk().dialogs().empty());
}

}  // namespace
}  // namespace zanto
