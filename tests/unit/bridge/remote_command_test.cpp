#include "bridge/remote_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/remote_workflow_rows.h"
#include "browser_api/pairing.h"
#include "core/log.h"
#include "desktop/desk_lane.h"
#include "desktop/desk_tasks.h"
#include "inventory/observer.h"
#include "portable_key/key_file.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

OJson parse(const std::string& text) {
  return OJson::parse(text);
}

// The word none is not valid JSON, so an absent record cannot be mistaken for an encoded one, not
// even for a JSON null.
std::string encoded(const RemoteCommandResult& r) {
  return r.result ? encodeJSON(*r.result) : "none";
}

std::string message(const RemoteCommandResult& r) {
  return !r.ok() ? r.outcome.error().message : "";
}

// Counts lines, not occurrences: two hits in one line add 1. A log that cannot be read counts as
// 0. The log builds up while a test runs, so callers that repeat a command take a count first and
// compare the difference.
std::size_t loggedCount(std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : guiLogs().value_or(std::vector<std::string>{}))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// The type is matched exactly, so a capital letter or a trailing space is enough to miss. A
// missing type, a type that is not a string and a command that is not an object all read as the
// empty type, which leaves the message ending right after the colon and space. The sign, portable
// and mobile types are refused because their rows are added separately, not by
// builtinRemoteCommands().
TEST(RemoteCommandTable, TypesWithoutARowAreUnsupported) {
  const RemoteCommandTable table = builtinRemoteCommands();
  struct Case {
    const char* command;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"Scan"})", "commande serveur non supportee: Scan"},
      {R"({"type":"scan "})", "commande serveur non supportee: scan "},
      {R"({"payload":{"disk_id":"/dev/disk4"}})", "commande serveur non supportee: "},
      {R"({"type":7})", "commande serveur non supportee: "},
      {R"({"type":null})", "commande serveur non supportee: "},
      {R"([1,2])", "commande serveur non supportee: "},
      {R"({"type":"sign","payload":{"message":"abc"}})", "commande serveur non supportee: sign"},
      {R"({"type":"portable_prepare"})", "commande serveur non supportee: portable_prepare"},
      {R"({"type":"portable_finalize"})", "commande serveur non supportee: portable_finalize"},
      {R"({"type":"mobile_sign"})", "commande serveur non supportee: mobile_sign"},
      {R"({"type":"réinitialiser"})", "commande serveur non supportee: réinitialiser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RemoteCommandResult r = table.execute(parse(c.command), 9);
    EXPECT_EQ(message(r), c.error);
    EXPECT_FALSE(r.result);
  }
}

TEST(RemoteCommandTable, AddedRowsGetTheirPayloadAndId) {
  RemoteCommandTable table;
  OJson seenPayload;
  std::int64_t seenID = -1;
  table.add("probe", [&](const OJson& payload, std::int64_t id) {
    seenPayload = payload;
    seenID = id;
    return RemoteCommandResult{OJson{{"z", 1}, {"a", 2}}, fail("partly")};
  });
  RemoteCommandResult r =
      table.execute(parse(R"({"id":5,"type":"probe","payload":{"x":[1]}})"), 77);
  EXPECT_EQ(seenID, 77);
  EXPECT_EQ(seenPayload, parse(R"({"x":[1]})"));
  EXPECT_EQ(message(r), "partly");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (OJson{{"z", 1}, {"a", 2}}));

  // A payload that is not an object reaches the row as an empty object.
  for (const char* command : {R"({"type":"probe"})", R"({"type":"probe","payload":[1]})",
                              R"({"type":"probe","payload":"x"})"}) {
    seenPayload = nullptr;
    table.execute(parse(command), 0);
    EXPECT_EQ(seenPayload, OJson::object()) << command;
  }
  EXPECT_FALSE(table.execute(parse(R"({"type":"Probe"})"), 0).ok());
}

TEST(RemoteWorkflowRows, PayloadMembersAreReadLeniently) {
  struct SignCall {
    std::vector<std::string> keys;
    std::string message;
    bool allowPrompt = false;
  };
  RemoteCommandTable table;
  std::optional<SignCall> seen;
  addSignRow(table, [&](const std::vector<std::string>& keys, const std::string& msg, bool allow) {
    seen = SignCall{keys, msg, allow};
    return RemoteCommandResult{OJson{{"key_uid", "K"}}, {}};
  });
  struct Case {
    const char* payload;
    std::vector<std::string> keys;
    std::string message;
    bool allowPrompt;
  };
  const Case cases[] = {
      {R"({"accepted_keys":[3,"ZANTO-K-000002",null,"ZANTO-K-000001",{"a":1}],
           "message":"challenge","allow_prompt":true})",
       {"ZANTO-K-000002", "ZANTO-K-000001"},
       "challenge",
       true},
      {R"({})", {}, "", false},
      {R"({"accepted_keys":"ZANTO-K-000001","message":5,"allow_prompt":"true"})", {}, "", false},
      {R"({"accepted_keys":[],"message":"","allow_prompt":1})", {}, "", false},
      // Names are matched exactly: other spellings read as absent.
      {R"({"Accepted_Keys":["K"],"MESSAGE":"m","Allow_Prompt":true})", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    seen.reset();
    OJson command = {{"type", "sign"}, {"payload", parse(c.payload)}};
    RemoteCommandResult r = table.execute(command, 1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->keys, c.keys);
    EXPECT_EQ(seen->message, c.message);
    EXPECT_EQ(seen->allowPrompt, c.allowPrompt);
    EXPECT_EQ(encoded(r), R"({"key_uid":"K"})");
    EXPECT_TRUE(r.ok());
  }
}

TEST(RemoteWorkflowRows, EachRowPassesItsMembersInOrderAndItsAnswerVerbatim) {
  RemoteCommandTable table;
  std::vector<std::string> calls;
  addPortablePrepareRow(table,
                        [&](const std::string& a, const std::string& b, const std::string& c) {
                          calls.push_back("prepare|" + a + "|" + b + "|" + c);
                          return RemoteCommandResult{OJson{{"generation_id", "g1"}}, {}};
                        });
  addPortableFinalizeRow(table,
                         [&](const std::string& a, const std::string& b, const std::string& c) {
                           calls.push_back("finalize|" + a + "|" + b + "|" + c);
                           return RemoteCommandResult{std::nullopt, fail("clé introuvable")};
                         });
  addMobileSignRow(table, [&](std::int64_t id, const OJson& payload) {
    calls.push_back("mobile|" + std::to_string(id) + "|" + payload.dump());
    return RemoteCommandResult{OJson{{"approved", false}}, fail("refusé")};
  });

  RemoteCommandResult prepare = table.execute(
      parse(R"({"type":"portable_prepare","payload":{"owner":"Anna","disk_id":"/dev/disk4",
                 "mount_hint":7}})"),
      3);
  RemoteCommandResult finalize =
      table.execute(parse(R"({"type":"portable_finalize","payload":{"filename":"f.zanto",
                 "key_uid":"ZANTO-K-123456","generation_id":"g1"}})"),
                    4);
  RemoteCommandResult mobile =
      table.execute(parse(R"({"type":"mobile_sign","payload":{"request_id":"r"}})"), 1LL << 40);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "prepare|/dev/disk4||Anna",
                       "finalize|g1|ZANTO-K-123456|f.zanto",
                       "mobile|1099511627776|{\"request_id\":\"r\"}",
                   }));
  EXPECT_EQ(encoded(prepare), R"({"generation_id":"g1"})");
  EXPECT_TRUE(prepare.ok());
  EXPECT_EQ(encoded(finalize), "none");
  EXPECT_EQ(message(finalize), "clé introuvable");
  EXPECT_EQ(encoded(mobile), R"({"approved":false})");
  EXPECT_EQ(message(mobile), "refusé");
}

// Smallest possible workflow answer; its toJson overload below supplies the record that
// commandAnswer() returns for a success.
struct Probe {
  int value = 0;
};
OJson toJson(const Probe& p) {
  return OJson{{"value", p.value}};
}

// Unlike a row that builds its own result, commandAnswer() yields one half alone: the encoded
// value on success, the message on failure.
TEST(RemoteWorkflowRows, WorkflowAnswersBecomeARecordOrAnErrorAlone) {
  EXPECT_EQ(encoded(commandAnswer(Result<Probe>(Probe{4}))), R"({"value":4})");
  RemoteCommandResult failed = commandAnswer(Result<Probe>(fail("clé absente")));
  EXPECT_EQ(encoded(failed), "none");
  EXPECT_EQ(message(failed), "clé absente");
}

// A readable key document; the scan never unlocks, so the sealed part is filler.
std::string keyDocument(const std::string& uid) {
  // Starting from the template leaves the fields not set below at its values. The uid must also
  // match the one in the file name that the scan test builds.
  portablePayload p = portableTemplate();
  p.KeyUID = uid;
  // Derived from the uid, so documents for different keys do not share a public key.
  p.PublicKeySPKI = encodeB64u("spki-of-" + uid);
  p.Crypto.Salt = encodeB64u(std::string(16, 's'));
  p.Crypto.IV = encodeB64u(std::string(12, 'i'));
  p.EncryptedPrivateJWK = encodeB64u(std::string(192, 'e'));
  return encodePortableDocument(p);
}

class RemoteCommands : public testing::MemoryEnv {
 protected:
  void SetUp() override {
    MemoryEnv::SetUp();
    resetKeyObserverForTest();
    resetPairingForTest("000000");
  }

  // Builds a new table for each command, so anything that lasts from one call to the next is state
  // of the simulated machine or the process, not of the table. The id is a fixed 12.
  RemoteCommandResult run(const std::string& command) {
    return builtinRemoteCommands().execute(parse(command), 12);
  }

  // The bodies of the notifications shown so far, once `n` are there.
  std::vector<std::string> shownNotices(std::size_t n) {
    waitForDesktopLane(std::chrono::seconds(10));
    std::vector<std::string> out;
    for (const auto& note : desk().notifications()) out.push_back(note.body);
    EXPECT_GE(out.size(), n);
    return out;
  }
  std::vector<std::string> erases() {
    std::vector<std::string> out;
    for (const auto& c : drives().calls())
      if (c.starts_with("erase ")) out.push_back(c);
    return out;
  }
};

TEST_F(RemoteCommands, ScanListsTheKeysAsRecords) {
  EXPECT_EQ(encoded(run(R"({"type":"scan"})")), R"({"keys":[]})");

  plug({.volumes = {"KEYS"}});
  const std::string uid = "ZANTO-K-424242";
  std::ofstream(volumesDir() + "/KEYS/Anna-" + uid + ".zanto", std::ios::binary)
      << keyDocument(uid);
  RemoteCommandResult r = run(R"({"type":"scan","payload":{"ignored":true}})");
  EXPECT_TRUE(r.ok());
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.result->size(), 1u);
  const OJson& keys = r.result->at("keys");
  ASSERT_EQ(keys.size(), 1u);
  std::vector<std::string> members;
  for (auto& [name, value] : keys[0].items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"key_uid", "filename", "drive_id", "mount", "path",
                                               "trusted", "owner_hint", "public_hash"}));
  EXPECT_EQ(keys[0]["key_uid"], uid);
  EXPECT_EQ(keys[0]["drive_id"], "/dev/disk4");
}

TEST_F(RemoteCommands, DrivesComeWithTheListingErrorAndANullList) {
  EXPECT_EQ(encoded(run(R"({"type":"drives"})")), R"({"drives":[]})");

  plug({.volumes = {"K"}, .name = "Stick", .size = 64000000});
  RemoteCommandResult listed = run(R"({"type":"drives"})");
  EXPECT_TRUE(listed.ok());
  EXPECT_EQ(encoded(listed), R"({"drives":[{"id":"/dev/disk4","name":"Stick","size":64000000,)"
                             R"("size_human":"64.0 MB","mount":")" +
                                 volumesDir() + R"(/K"}]})");

  drives().failListing("exit status 1: Unable to list disks");
  RemoteCommandResult failed = run(R"({"type":"drives"})");
  EXPECT_EQ(message(failed), "exit status 1: Unable to list disks");
  EXPECT_EQ(encoded(failed), R"({"drives":null})");
}

TEST_F(RemoteCommands, FormatRefusalsEraseNothing) {
  const std::string small = plug({.volumes = {"OLD"}, .size = 63999999});
  const std::size_t starts = loggedCount("REMOTE FORMAT START");
  struct Case {
    std::string command;
    std::string error;
    std::size_t startLines;  // REMOTE FORMAT START lines logged
  };
  const Case cases[] = {
      {R"({"type":"format"})", "support USB non selectionne", 0},
      {R"({"type":"format","payload":{"disk_id":""}})", "support USB non selectionne", 0},
      {R"({"type":"format","payload":{"disk_id":4}})", "support USB non selectionne", 0},
      {R"({"type":"format","payload":{"Disk_ID":"/dev/disk4"}})", "support USB non selectionne", 0},
      {R"({"type":"format","payload":{"disk_id":"/dev/disk9"}})",
       "removable drive not found or no longer removable", 0},
      {R"({"type":"format","payload":{"disk_id":"/dev/disk4s1"}})",
       "removable drive not found or no longer removable", 0},
      {R"({"type":"format","payload":{"disk_id":"/dev/disk4"}})",
       "support trop petit : ZANTO refuse d'effacer un media de moins de 64 MB", 1},
  };
  std::size_t expectedStarts = starts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RemoteCommandResult r = run(c.command);
    EXPECT_EQ(message(r), c.error);
    EXPECT_FALSE(r.result);
    expectedStarts += c.startLines;
    EXPECT_EQ(loggedCount("REMOTE FORMAT START"), expectedStarts);
  }
  EXPECT_EQ(erases(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(volumesDir() + "/OLD")) << small;
}

// A stick of keys only (with the traces a Mac leaves on any volume) is the
// server's to erase: nothing is asked, the desk is told it starts and ends.
TEST_F(RemoteCommands, FormatErasesAStickOfKeysOnlyWithoutAsking) {
  const std::string id = plug({.volumes = {"OLD"}, .name = "Key \"One\""});
  const std::string uid = "ZANTO-K-424242";
  std::ofstream(volumesDir() + "/OLD/Anna-" + uid + ".zanto", std::ios::binary) << keyDocument(uid);
  std::ofstream(volumesDir() + "/OLD/ZANTO-KEY-README.txt") << "readme";
  fs::create_directories(volumesDir() + "/OLD/.fseventsd");
  RemoteCommandResult r = run(R"({"type":"format","payload":{"disk_id":"/dev/disk4"}})");
  ASSERT_TRUE(r.ok()) << message(r);
  ASSERT_TRUE(r.result);
  std::vector<std::string> members;
  for (auto& [name, value] : r.result->items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"disk_id", "message"}));
  EXPECT_EQ(r.result->at("disk_id"), id);
  EXPECT_NE(r.result->at("message").get<std::string>().find("Started erase on"), std::string::npos)
      << *r.result;
  EXPECT_TRUE(fs::is_directory(volumesDir() + "/ZAVORIVA"));
  EXPECT_FALSE(fs::exists(volumesDir() + "/ZAVORIVA/Anna-" + uid + ".zanto"));
  EXPECT_TRUE(desk().dialogs().empty());
  EXPECT_EQ(loggedCount(R"(REMOTE FORMAT START disk="/dev/disk4" name="Key \"One\"" size=16.0 GB)"),
            1u);
  const deskTask done = deskTasks().current().front();
  EXPECT_EQ(done.Title, "Effacement de « Key \"One\" » (16.0 GB)");
  EXPECT_EQ(done.State, "done");
  EXPECT_EQ(shownNotices(2),
            (std::vector<std::string>{
                "Effacement de « Key \"One\" » (16.0 GB) : Demandé par le Centre ZANTO",
                "Effacement de « Key \"One\" » (16.0 GB) : Support effacé : volume "
                "ZAVORIVA prêt"}));

  drives().failErase(id, "exit status 1: Error: -69877: Couldn't open device");
  RemoteCommandResult failed = run(R"({"type":"format","payload":{"disk_id":"/dev/disk4"}})");
  EXPECT_EQ(message(failed), "exit status 1: Error: -69877: Couldn't open device");
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(deskTasks().current().front().State, "failed");
  EXPECT_EQ(deskTasks().current().front().Message, message(failed));
}

// A stick that holds the user's own files is erased only once the desk user
// agrees: a refusal keeps every file and fails the command in French.
TEST_F(RemoteCommands, FormatOfAStickHoldingOtherFilesAsksTheDeskFirst) {
  plug({.volumes = {"PHOTOS"}, .name = "Stick A"});
  std::ofstream(volumesDir() + "/PHOTOS/vacances.jpg") << "jpg";
  desk().dismiss();
  RemoteCommandResult refused = run(R"({"type":"format","payload":{"disk_id":"/dev/disk4"}})");
  EXPECT_EQ(message(refused), "effacement refusé sur ce Mac : le support « Stick A » est conservé");
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(erases(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(volumesDir() + "/PHOTOS/vacances.jpg"));
  auto asked = desk().dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(
      asked[0].prompt.find("Il contient 1 élément qui n'est pas une ZANTO KEY : vacances.jpg."),
      std::string::npos)
      << asked[0].prompt;
  EXPECT_EQ(asked[0].defaultButton, "Annuler");
  EXPECT_EQ(deskTasks().current().front().State, "failed");
  EXPECT_EQ(loggedCount("REMOTE FORMAT REFUSED disk=\"/dev/disk4\""), 1u);

  desk().answer("Effacer");
  RemoteCommandResult erased = run(R"({"type":"format","payload":{"disk_id":"/dev/disk4"}})");
  ASSERT_TRUE(erased.ok()) << message(erased);
  EXPECT_FALSE(fs::exists(volumesDir() + "/PHOTOS/vacances.jpg"));
  EXPECT_TRUE(fs::is_directory(volumesDir() + "/ZAVORIVA"));
  EXPECT_EQ(desk().dialogs().size(), 2u);
  EXPECT_EQ(deskTasks().current().front().State, "done");
}

TEST_F(RemoteCommands, AutostartSetTakesOnlyABooleanAsOn) {
  struct Case {
    const char* command;
    bool on;
  };
  const Case cases[] = {
      {R"({"type":"autostart_set","payload":{"enabled":true}})", true},
      {R"({"type":"autostart_set","payload":{"enabled":"true"}})", false},
      {R"({"type":"autostart_set","payload":{"enabled":true}})", true},
      {R"({"type":"autostart_set"})", false},
      {R"({"type":"autostart_set","payload":{"enabled":true}})", true},
      {R"({"type":"autostart_set","payload":{"enabled":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string method = c.on ? "LaunchAgent macOS · moteur" : "LaunchAgent macOS";
    const std::string line =
        "AUTOSTART CHANGED enabled=" + std::string(c.on ? "true" : "false") + " method=" + method;
    const std::size_t before = loggedCount(line);
    RemoteCommandResult r = run(c.command);
    EXPECT_TRUE(r.ok()) << message(r);
    EXPECT_EQ(encoded(r), std::string(R"({"enabled":)") + (c.on ? "true" : "false") +
                              R"(,"method":")" + method + R"("})");
    EXPECT_EQ(autostart().enabled(), c.on);
    EXPECT_EQ(loggedCount(line), before + 1);
  }
  EXPECT_EQ(encoded(run(R"({"type":"autostart_status"})")),
            R"({"enabled":false,"method":"LaunchAgent macOS"})");
}

TEST_F(RemoteCommands, AutostartFailuresStillAnswerTheState) {
  // The login item can be neither read nor removed.
  autostart().setFailure("the login item cannot be read");
  const std::size_t before = loggedCount("AUTOSTART CHANGED");
  for (const char* command : {R"({"type":"autostart_status"})",
                              R"({"type":"autostart_set","payload":{"enabled":false}})"}) {
    SCOPED_TRACE(command);
    RemoteCommandResult r = run(command);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(message(r), "the login item cannot be read");
    EXPECT_EQ(encoded(r), R"({"enabled":false,"method":"LaunchAgent macOS"})");
  }
  EXPECT_EQ(loggedCount("AUTOSTART CHANGED"), before);
}

// Goes through the shared table and executeRemoteCommand() instead of a table built for the test,
// and expects the same exact matching of types there.
TEST_F(RemoteCommands, TheAgentsTableStartsWithTheBuiltInRows) {
  for (const char* type : {"scan", "drives", "format", "autostart_set", "autostart_status"})
    EXPECT_TRUE(remoteCommands().has(type)) << type;
  RemoteCommandResult r = executeRemoteCommand(parse(R"({"type":"drives"})"), 1);
  EXPECT_EQ(encoded(r), R"({"drives":[]})");
  EXPECT_EQ(message(executeRemoteCommand(parse(R"({"type":"DRIVES"})"), 1)),
            "commande serveur non supportee: DRIVES");
}

}  // namespace
}  // namespace zanto
