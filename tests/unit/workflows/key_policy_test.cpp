/*
 * Tests the two remote key edits, the preferred mark and the binding batch, against a scripted
 * server that lives in the test process. Each test loads replies, and mostly metadata, into a
 * FakeServer, hands its link() and edit() callbacks to the function under test, then compares the
 * recorded requests, the result and the metadata left behind. Replies are used up in order. A
 * refusal is checked by its message and by what must not have happened, such as a request, an edit
 * or a change signal.
 */
#include "workflows/key_policy.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/change_signal.h"

namespace zanto {
namespace {

// A server that answers from a script and records every request; the
// metadata lives here instead of in the bridge state.
struct FakeServer {
  std::string origin = "https://zanto.example";
  // Tests replace this with blanks or an empty string to play a machine that is not paired.
  std::string token = "zsv_" + std::string(43, 'k');
  std::deque<Result<OJson>> answers;
  std::vector<OJson> sent;
  std::vector<std::chrono::milliseconds> timeouts;
  OJson metadata = OJson::object();
  // Tells an edit that changed nothing apart from no edit at all, which comparing the metadata
  // cannot do.
  int edits = 0;

  // The lambdas hold a pointer to this object, so it must outlive the link. They read origin and
  // token when called, not when the link is made.
  BridgeLink link() {
    BridgeLink l;
    l.serverOrigin = [this] { return origin; };
    l.deviceChannel = [this] { return DeviceChannel{origin, Secret::copyOf(token)}; };
    l.remoteJSON = [this](const DeviceChannel& c, const OJson& request,
                          std::chrono::milliseconds timeout) -> Result<OJson> {
      EXPECT_EQ(c.deviceToken.view(), token);
      sent.push_back(request);
      timeouts.push_back(timeout);
      // With the script used up the request still succeeds, but the reply names no user and has no
      // list.
      if (answers.empty()) return OJson::parse(R"({"ok":true})");
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
    return l;
  }
  KeyMetadataEdit edit() {
    return [this](const std::function<void(OJson&)>& f) {
      ++edits;
      f(metadata);
    };
  }
};

// User 7 owns K-A1 and K-A2, once as an integer and once as 7.0; user 9 owns K-B1. K-X is no
// object and K-S holds its user as a string, so an edit has to step over both.
const char* kMetadata = R"({
  "K-A1": {"user_id": 7, "preferred": true, "ticket": {"mode": "limited"}},
  "K-A2": {"user_id": 7.0},
  "K-B1": {"user_id": 9, "preferred": true},
  "K-X": "not an object",
  "K-S": {"user_id": "7"}
})";

// The reply's user 7.9 matches the entries holding 7 and 7.0, so the fraction is dropped before
// comparing. K-A2 gains the mark and K-A1 loses it, which leaves user 7 with one preferred key.
TEST(PreferredKey, MarksTheKeysOfTheRepliedUserOnly) {
  FakeServer server;
  server.metadata = OJson::parse(kMetadata);
  server.answers.push_back(OJson::parse(R"({"key_uid":"K-A2","ok":true,"user_id":7.9})"));

  auto reply = remoteSetPreferredKey("  K-A2 ", server.link(), server.edit());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["user_id"], 7.9);
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].dump(), R"({"action":"preferred_key_set","key_uid":"K-A2"})");
  EXPECT_EQ(server.timeouts[0], std::chrono::seconds(12));

  const OJson& m = server.metadata;
  EXPECT_EQ(m["K-A1"]["preferred"], false);
  EXPECT_EQ(m["K-A2"].dump(), R"({"preferred":true,"user_id":7.0})");  // kept sorted
  EXPECT_EQ(m["K-B1"]["preferred"], true);                             // another user
  EXPECT_FALSE(m["K-S"].contains("preferred"));                        // not a number
  EXPECT_EQ(m["K-X"], "not an object");
}

// A missing user, user 0 and a user given as a string all count as no user. The call still
// succeeds and returns the reply as it came.
TEST(PreferredKey, RepliesWithoutAUserChangeNoMark) {
  for (const char* text :
       {R"({"ok":true})", R"({"ok":true,"user_id":0})", R"({"ok":true,"user_id":"7"})"}) {
    FakeServer server;
    server.metadata = OJson::parse(kMetadata);
    server.answers.push_back(OJson::parse(text));
    auto reply = remoteSetPreferredKey("K-A2", server.link(), server.edit());
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ(*reply, OJson::parse(text));
    EXPECT_EQ(server.metadata, OJson::parse(kMetadata)) << text;
  }
}

TEST(PreferredKey, FailuresChangeNothing) {
  FakeServer unpaired;
  // A token of blanks counts as no token, so the call ends before a request is made.
  unpaired.token = "  ";
  auto refused = remoteSetPreferredKey("K-A1", unpaired.link(), unpaired.edit());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ZANTO Sorvane n'est pas appaire");
  EXPECT_TRUE(unpaired.sent.empty());

  FakeServer server;
  server.metadata = OJson::parse(kMetadata);
  server.answers.push_back(fail("ZANTO KEY inconnue du Centre ZANTO"));
  auto failed = remoteSetPreferredKey("K-A2", server.link(), server.edit());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "ZANTO KEY inconnue du Centre ZANTO");
  // The edit callback is not entered at all when the server refuses.
  EXPECT_EQ(server.edits, 0);
}

TEST(Bindings, BatchIsNormalisedSentAndMergedIntoTheMetadata) {
  FakeServer server;
  server.metadata = OJson::parse(kMetadata);
  // Four entries test the merge: one for a known key, one that is no object, one for a key the
  // metadata lacks, and one without a key_uid.
  server.answers.push_back(OJson::parse(R"({"ok":true,"bindings":[
      {"binding_mode":"device","bound_device_label":"mac-desk","key_uid":"K-A1"},
      "skipped",
      {"binding_mode":"universal","key_uid":"K-UNKNOWN"},
      {"binding_mode":"universal"}]})"));
  const std::uint64_t before = guiInventorySeq();

  // Blanks around the uid, the mode and the master code are cut off, and the mode is put in lower
  // case: " Device " is sent as "device".
  auto results = remoteUpdateBindings({{" K-A1 ", " Device "}, {"K-B1", "UNIVERSAL"}},
                                      "  4711-code  ", server.link(), server.edit());
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].dump(),
            R"({"action":"key_binding_update_batch","bindings":[)"
            R"({"key_uid":"K-A1","binding_mode":"device"},)"
            R"({"key_uid":"K-B1","binding_mode":"universal"}],"master_code":"4711-code"})");
  EXPECT_EQ(server.timeouts[0], std::chrono::seconds(15));

  ASSERT_EQ(results->size(), 3u);  // the objects, in order
  EXPECT_EQ((*results)[1]["key_uid"], "K-UNKNOWN");
  // The merge adds the reply's members and leaves the others, such as the ticket, as they were.
  EXPECT_EQ(server.metadata["K-A1"].dump(),
            R"({"binding_mode":"device","bound_device_label":"mac-desk","key_uid":"K-A1",)"
            R"("preferred":true,"ticket":{"mode":"limited"},"user_id":7})");
  EXPECT_FALSE(server.metadata.contains("K-UNKNOWN"));
  // K-B1 was in the request but not in the reply, so it stays unchanged: the merge follows what
  // the server confirms, not what was asked.
  EXPECT_EQ(server.metadata["K-B1"], OJson::parse(R"({"user_id":9,"preferred":true})"));
  // One signal for the whole batch, not one for each binding.
  EXPECT_EQ(guiInventorySeq(), before + 1);
}

TEST(Bindings, ARefusedBatchSendsNothingAndChangesNothing) {
  struct Case {
    std::vector<bindingUpdate> updates;
    std::string token;
    const char* error;
  };
  const std::string token = "zsv_" + std::string(43, 'k');
  // One bad update refuses the whole batch: in the first case K-A1 is valid, yet "portable" for
  // K-B1 stops both from being sent.
  const Case cases[] = {
      {{{"K-A1", "device"}, {"K-B1", "portable"}}, token, "liaison ZANTO KEY invalide"},
      {{{"  ", "device"}}, token, "liaison ZANTO KEY invalide"},
      {{}, token, "aucune liaison a modifier"},
      {{{"K-A1", "device"}}, "", "ZANTO hors ligne ou poste non associe"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.token = c.token;
    server.metadata = OJson::parse(kMetadata);
    const std::uint64_t before = guiInventorySeq();
    auto results = remoteUpdateBindings(c.updates, "code", server.link(), server.edit());
    ASSERT_FALSE(results) << c.error;
    EXPECT_EQ(results.error().message, c.error);
    EXPECT_TRUE(server.sent.empty()) << c.error;
    EXPECT_EQ(server.edits, 0);
    EXPECT_EQ(guiInventorySeq(), before);
  }

  FakeServer server;
  server.metadata = OJson::parse(kMetadata);
  server.answers.push_back(fail("code maître refusé"));
  auto refused = remoteUpdateBindings({{"K-A1", "device"}}, "bad", server.link(), server.edit());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "code maître refusé");
  EXPECT_EQ(server.metadata, OJson::parse(kMetadata));
}

// An object where the array should be is read as an empty list, not as an error.
TEST(Bindings, AReplyWithoutAListGivesNoResults) {
  FakeServer server;
  server.answers.push_back(OJson::parse(R"({"ok":true,"bindings":{"key_uid":"K-A1"}})"));
  auto results = remoteUpdateBindings({{"K-A1", "device"}}, "", server.link(), server.edit());
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  EXPECT_EQ(server.sent[0]["master_code"], "");
}

}  // namespace
}  // namespace zanto
