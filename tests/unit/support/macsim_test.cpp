// The simulated Mac itself: the other tests and the black-box runs rely on
// its links, its records and its dialog queue behaving like the real tools.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/macsim_env.h"
#include "support/test_paths.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

// Adds nothing to MacsimEnv but the suite's name. SetUp has run "macsim init" in a new temporary
// HOME before each test body, so the record counts, queue contents and disk number expected below
// start from a fresh state.
class Macsim : public MacsimEnv {};

TEST_F(Macsim, InitLinksEveryToolAndIsIdempotent) {
  // SetUp ran the first init, so this is the second: the links and files checked next are those
  // that stand after a repeated run.
  ASSERT_EQ(macsim({"init"}).status, 0);
  const char* tools[] = {"/usr/sbin/diskutil", "/usr/bin/security", "/usr/bin/osascript",
                         "/bin/launchctl",     "/usr/bin/open",     "/usr/sbin/ioreg",
                         "/usr/sbin/sysctl",   "/usr/bin/sw_vers"};
  // The links are compared with the fully resolved path of the binary; a build folder reached
  // through a symbolic link would otherwise make equal targets look different.
  fs::path self = fs::canonical(::zanto::testing::macsimBinary());
  for (const char* t : tools) {
    fs::path link = root() + t;
    EXPECT_TRUE(fs::is_symlink(link)) << t;
    EXPECT_EQ(fs::read_symlink(link), self) << t;
  }
  EXPECT_TRUE(fs::is_directory(volumesDir()));
  EXPECT_TRUE(fs::is_symlink(volumesDir() + "/Macintosh HD"));
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/keychain.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Macsim, NotificationsFromArgumentAndStandardInput) {
  EXPECT_EQ(tool("/usr/bin/osascript",
                 {"-e", R"(display notification "a \"b\" \\ c\nd é" with title "T1")"})
                .status,
            0);
  // With no arguments the script comes from standard input. The body is an expression here: a tab
  // escape inside the string, joined by & to the character with code 1, which gives the bytes x,
  // tab, y, 0x01.
  EXPECT_EQ(
      tool("/usr/bin/osascript", {},
           std::string(R"(display notification ("x\ty" & (character id 1)) with title "Té2")"))
          .status,
      0);
  // Escapes AppleScript does not know are refused, as by the real tool.
  Run refused =
      tool("/usr/bin/osascript", {"-e", R"(display notification "x\x01" with title "T")"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("(-2741)"), std::string::npos) << refused.output;
  auto n = notifications();
  // Three scripts ran but only two notifications are expected: the refused one must leave no
  // record. The assertion also guards the indexing below.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]["title"], "T1");
  EXPECT_EQ(n[0]["body"], "a \"b\" \\ c\nd é");
  EXPECT_EQ(n[1]["title"], "Té2");
  EXPECT_EQ(n[1]["body"], std::string("x\ty\x01"));
  Run plain = macsim({"notifications"});
  EXPECT_EQ(plain.output.substr(0, 3), "T1\t");
}

TEST_F(Macsim, DialogsTakeQueuedAnswersAndCancelWhenNoneIsQueued) {
  const std::string hidden =
      R"(text returned of (display dialog "PIN" default answer "" with hidden answer )"
      R"(buttons {"Annuler", "Valider"} default button "Valider" with title "ZANTO Sorvane"))";
  // Nothing is queued yet, so the dialog must end as if the user had pressed Cancel, with status 1
  // and error -128, rather than wait.
  Run none = tool("/usr/bin/osascript", {"-e", hidden});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("User canceled. (-128)"), std::string::npos) << none.output;

  // Both answers are queued before either dialog opens and are used oldest first: the next run
  // gets the text, the one after it the cancel. The spaces around 4821 must survive, since
  // trimming is not the tool's job; only the final line break is added.
  answer("  4821 ");
  answerCancel();
  Run given = tool("/usr/bin/osascript", {"-e", hidden});
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.output, "  4821 \n");
  EXPECT_EQ(tool("/usr/bin/osascript", {"-e", hidden}).status, 1);

  // This dialog names "Refuser" as its cancel button. Choosing "Autoriser" prints the button and
  // exits with 0, whereas choosing "Refuser" is a cancel and exits with 1, although both are
  // queued as plain text answers.
  const std::string approval =
      R"(display dialog "ok?" with title "t" buttons {"Refuser", "Autoriser"} )"
      R"(default button "Autoriser" cancel button "Refuser" with icon caution)";
  answer("Autoriser");
  Run yes = tool("/usr/bin/osascript", {"-e", approval});
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.output, "button returned:Autoriser\n");
  answer("Refuser");
  EXPECT_EQ(tool("/usr/bin/osascript", {"-e", approval}).status, 1);

  auto shown = dialogs();
  // Five dialogs were opened, the cancelled ones included: three for the PIN, then two for
  // approval. Index 1 is therefore the PIN that got an answer, and index 4 the refusal.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[1]["prompt"], "PIN");
  EXPECT_EQ(shown[1]["hidden_answer"], true);
  EXPECT_EQ(shown[1]["answer"], "  4821 ");
  EXPECT_EQ(shown[4]["cancelled"], true);
}

TEST_F(Macsim, ScriptErrorsFailLikeTheRealTool) {
  // Three ways to fail: a string that is never closed, an escape AppleScript does not know, and a
  // word that is no command.
  for (std::string bad : {"display notification \"open", "display dialog \"x\\q\"", "frobnicate"}) {
    Run r = tool("/usr/bin/osascript", {"-e", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.output.find("syntax error"), std::string::npos) << r.output;
  }
  EXPECT_TRUE(notifications().empty());
}

TEST_F(Macsim, CallsRecordEveryToolRunWithItsArguments) {
  // Emptying the record first makes the count of two below independent of what the setup ran.
  clearCalls();
  tool("/usr/bin/sw_vers", {"-productVersion"});
  tool("/usr/bin/security", {"-i"}, std::string("find-generic-password -a a -s s -w\n"));
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], nlohmann::json::parse(R"(["sw_vers","-productVersion"])"));
  // Only the arguments are recorded: the command fed through standard input does not appear, so a
  // test can check that a secret was kept off the command line.
  EXPECT_EQ(c[1], nlohmann::json::parse(R"(["security","-i"])"));
}

TEST_F(Macsim, SecurityInteractiveModeSplitsWordsLikeTheRealTool) {
  // The line is split by quoting rules: double quotes keep the space in "acc ount", single quotes
  // are stripped from svc, and backslashes inside double quotes escape, so the password is stored
  // as p"w\d. The lookup below passes the same words as separate arguments and finds the item only
  // if the split was right.
  Run add = tool("/usr/bin/security", {"-i"},
                 std::string(R"(add-generic-password -U -a "acc ount" -s 'svc' -w "p\"w\\d")"
                             "\n"));
  EXPECT_EQ(add.status, 0) << add.output;
  Run find =
      tool("/usr/bin/security", {"find-generic-password", "-a", "acc ount", "-s", "svc", "-w"});
  EXPECT_EQ(find.status, 0);
  EXPECT_EQ(find.output, "p\"w\\d\n");
  Run missing =
      tool("/usr/bin/security", {"-i"}, std::string("delete-generic-password -a x -s y\n"));
  // 44 is the status of the security tool for an item that is not found; interactive mode must
  // hand it on as its own exit status.
  EXPECT_EQ(missing.status, 44);
}

TEST_F(Macsim, MachineDescriptionFeedsTheHardwareTools) {
  // An empty value and an unset one differ: the empty build version still prints a blank line,
  // while the unset UUID vanishes from the ioreg output. The model, left alone, keeps its default.
  ASSERT_EQ(macsim({"machine", "build_version", ""}).status, 0);
  ASSERT_EQ(macsim({"machine", "--unset", "platform_uuid"}).status, 0);
  EXPECT_EQ(tool("/usr/bin/sw_vers", {"-buildVersion"}).output, "\n");
  EXPECT_EQ(tool("/usr/sbin/sysctl", {"-n", "hw.model"}).output, "MacBookPro16,1\n");
  Run io = tool("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
  EXPECT_EQ(io.output.find("IOPlatformUUID"), std::string::npos);
  EXPECT_NE(io.output.find("IOPlatformExpertDevice"), std::string::npos);
}

TEST_F(Macsim, PluggedVolumesLiveUnderVolumesAndMoveAsideWhenUnmounted) {
  std::string disk = plug({"--volume", "KEYS"});
  ASSERT_EQ(disk, "/dev/disk4");
  ASSERT_TRUE(fs::is_directory(volumesDir() + "/KEYS"));
  { std::ofstream(volumesDir() + "/KEYS/k.zanto") << "x"; }
  // Unmounting takes the folder away but must keep its contents: k.zanto has to be there again
  // after the mount. The volume is addressed by its slice, disk4s2, not by the whole disk.
  Run un = tool("/usr/sbin/diskutil", {"unmount", "force", "disk4s2"});
  EXPECT_EQ(un.status, 0) << un.output;
  EXPECT_FALSE(fs::exists(volumesDir() + "/KEYS"));
  Run mo = tool("/usr/sbin/diskutil", {"mount", "disk4s2"});
  EXPECT_EQ(mo.output, "Volume KEYS on disk4s2 mounted\n");
  EXPECT_TRUE(fs::exists(volumesDir() + "/KEYS/k.zanto"));
  // A second volume of the same name mounts beside the first.
  plug({"--volume", "KEYS"});
  EXPECT_TRUE(fs::is_directory(volumesDir() + "/KEYS 1"));
  // Unplugging by the device path that plug returned removes both the first disk's folder and the
  // disk itself, so diskutil no longer knows disk4.
  ASSERT_EQ(macsim({"unplug", disk}).status, 0);
  EXPECT_FALSE(fs::exists(volumesDir() + "/KEYS"));
  EXPECT_EQ(tool("/usr/sbin/diskutil", {"info", "disk4"}).status, 1);
}

// A stick plugged with files shows its volume with them already inside, as
// a real stick does: a watch of Volumes never sees it empty.
TEST_F(Macsim, APluggedStickBringsItsFiles) {
  const std::string from = home() + "/stick-files";
  fs::create_directories(from + "/.zanto");
  { std::ofstream(from + "/vacances.jpg") << "jpg"; }
  { std::ofstream(from + "/.zanto/k.zanto") << "key"; }
  plug({"--volume", "PHOTOS", "--volume", "KEYS", "--files", from});
  for (const char* volume : {"/PHOTOS", "/KEYS"}) {
    EXPECT_TRUE(fs::exists(volumesDir() + volume + "/vacances.jpg")) << volume;
    EXPECT_TRUE(fs::exists(volumesDir() + volume + "/.zanto/k.zanto")) << volume;
  }
  EXPECT_EQ(macsim({"plug", "--volume", "X", "--files", home() + "/none"}).status, 1);
}

}  // namespace
}  // namespace zanto::testing
