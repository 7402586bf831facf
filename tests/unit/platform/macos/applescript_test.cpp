#include "platform/macos/applescript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "desktop/desk.h"
#include "macsim_agent.h"
#include "support/macsim_env.h"

namespace zanto {
namespace {

using nlohmann::json;

TEST(AppleScriptForms, ExactScripts) {
  struct Case {
    std::string script, want;
  };
  // Whole scripts are compared, so a changed blank or clause order fails here. In the quit script
  // each application has its own try block, so an error from one does not keep the next from being
  // asked.
  const Case cases[] = {
      {notificationScript("ZANTO KEY prête", "ZK-1 · clé détectée"),
       R"(display notification "ZK-1 · clé détectée" with title "ZANTO KEY prête")"},
      {hiddenAnswerScript("PIN ?", "Valider"),
       R"(text returned of (display dialog "PIN ?" default answer "" with hidden answer )"
       R"(buttons {"Annuler", "Valider"} default button "Valider" with title "ZANTO Sorvane"))"},
      {codeDialogScript("Code ?", "ZANTO · Code de validation"),
       R"(text returned of (display dialog "Code ?" default answer "" buttons {"Annuler", )"
       R"("Verifier"} default button "Verifier" cancel button "Annuler" with title )"
       R"("ZANTO · Code de validation" with icon caution))"},
      {approvalDialogScript("OK ?", "ZANTO · Validation mobile"),
       R"(display dialog "OK ?" with title "ZANTO · Validation mobile" buttons {"Refuser", )"
       R"("Autoriser"} default button "Autoriser" cancel button "Refuser" with icon caution)"},
      {chooseFileScript("Ajouter une ZANTO KEY"),
       R"(POSIX path of (choose file with prompt "Ajouter une ZANTO KEY"))"},
      {quitApplicationsScript({"veltra.zanto-sorvane.menubar", "veltra.zanto-sorvane"}),
       "\ntry\n  tell application id \"veltra.zanto-sorvane.menubar\" to quit\nend try\n"
       "try\n  tell application id \"veltra.zanto-sorvane\" to quit\nend try\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.script, c.want);
}

TEST(AppleScriptForms, LiteralEscapes) {
  // The quote and the backslash each gain a backslash, and the real line feed turns into the two
  // characters backslash and n.
  EXPECT_EQ(appleScriptString("a\"b\\c\nd"), R"("a\"b\\c\nd")");
  // A text that tries to close the literal and join a shell command stays one literal, because
  // each of its quotes is escaped.
  EXPECT_EQ(appleScriptString("\" & (do shell script \"id\") & \""),
            R"("\" & (do shell script \"id\") & \"")");
  // Character 1 has no escape, so the literal is closed, joined to "character id 1" and opened
  // again, which leaves an empty literal at the end. The parentheses keep the joined parts one
  // operand wherever the result is inserted.
  EXPECT_EQ(appleScriptString("tab\there\x01"), R"(("tab\there" & (character id 1) & ""))");
  // The line separator U+2028 is valid UTF-8 and passes unchanged.
  EXPECT_EQ(appleScriptString("Clé USB ✓ \xE2\x80\xA8"), "\"Clé USB ✓ \xE2\x80\xA8\"");
  // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(appleScriptString("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\"");
}

// Hostile texts as devices, browsers and file names bring them: each must
// come out of the dialog or notification exactly as it went in.
const std::vector<std::string>& hostileTexts() {
  // Built once and returned by reference, so the loops that send the texts and the loops that
  // check them follow the same order.
  static const std::vector<std::string> texts = {
      "plain",
      R"(iPhone" with title "pwned)",
      R"(x" & (do shell script "touch /tmp/owned") & ")",
      "back\\slash\\",
      "trailing backslash \\",
      "line one\nline two\r\nthree",
      std::string("ctl\x01\x07\x1b[31m\x7f", 9),
      "tab\tand\vform\ffeed",
      "Chrome 120 · Mac — Clé « ZANTO »",
      "emoji \xF0\x9F\x94\x91 and \xE2\x80\xA8 separator",
      "-e",
      "",
  };
  return texts;
}

class AppleScript : public testing::MacsimEnv {
 protected:
  const platform::macos::MacLayout mac = macsim_agent::layout();
};

TEST_F(AppleScript, OutsideTextsStayInsideTheirLiterals) {
  for (const auto& text : hostileTexts()) showNotification(mac, "T:" + text, "B:" + text);
  auto shown = notifications();
  ASSERT_EQ(shown.size(), hostileTexts().size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i]["title"], "T:" + hostileTexts()[i]) << i;
    EXPECT_EQ(shown[i]["body"], "B:" + hostileTexts()[i]) << i;
  }
  for (const auto& text : hostileTexts()) {
    answer("ok");
    askCode("Demande depuis " + text, "Titre " + text);
  }
  auto dialogs = this->dialogs();
  ASSERT_EQ(dialogs.size(), hostileTexts().size());
  for (std::size_t i = 0; i < dialogs.size(); ++i) {
    EXPECT_EQ(dialogs[i]["prompt"], "Demande depuis " + hostileTexts()[i]) << i;
    EXPECT_EQ(dialogs[i]["title"], "Titre " + hostileTexts()[i]) << i;
    EXPECT_EQ(dialogs[i]["buttons"], json::parse(R"(["Annuler","Verifier"])"));
  }
}

TEST_F(AppleScript, ScriptsGoAsOneArgumentAfterMinusE) {
  clearCalls();
  showNotification(mac, "t", "b");
  runAppleScriptInput(mac, notificationScript("code", "123456"), kNotificationTimeout);
  auto runs = callsOf("osascript");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0],
            json::parse(R"(["osascript","-e","display notification \"b\" with title \"t\""])"));
  EXPECT_EQ(runs[1], json::parse(R"(["osascript"])"));
  ASSERT_EQ(notifications().size(), 2u);
  EXPECT_EQ(notifications()[1]["body"], "123456");
}

TEST_F(AppleScript, HiddenAnswerIsTrimmedAndCancelIsNothing) {
  answer("  s3cret PIN \t");
  auto pin = askHiddenAnswer("Saisissez le PIN", "Valider");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->view(), "s3cret PIN");
  auto d = dialogs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["hidden_answer"], true);
  EXPECT_EQ(d[0]["buttons"], json::parse(R"(["Annuler","Valider"])"));
  EXPECT_EQ(d[0]["title"], "ZANTO Sorvane");

  answerCancel();
  auto cancelled = askHiddenAnswer("PIN", "Confirmer");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(askHiddenAnswer("PIN", "Confirmer"));  // nothing queued: cancelled
  // A dialog nobody answers ends with its time-out, told from a cancel by its
  // kind alone.
  macsim({"answer", "--hang"});
  auto late = askHiddenAnswer("PIN", "Valider", std::chrono::milliseconds(1000));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::TimedOut);
}

TEST_F(AppleScript, NoRunWaitsForEver) {
  answerHang();
  EXPECT_FALSE(chooseFile("p", std::chrono::milliseconds(400)));
  setFault("osascript-hang", "all");
  showNotification(mac, "t", "b",
                   std::chrono::milliseconds(300));  // returns once the run is killed
  requestHostsQuit(mac, {"veltra.zanto-sorvane"}, std::chrono::milliseconds(300));
}

TEST_F(AppleScript, CodeDialogReturnsTheOutputAsItCame) {
  answer(" 123-456 ");
  auto code = askCode("Code ?", "ZANTO · Code de validation");
  ASSERT_TRUE(code);
  // Unlike the hidden answer, the code is not trimmed: the outer blanks stay, and so does the line
  // feed that ends the output. Callers have to clean it themselves.
  EXPECT_EQ(*code, " 123-456 \n");
  answerCancel();
  EXPECT_FALSE(askCode("Code ?", "t"));
  macsim({"answer", "--hang"});
  EXPECT_FALSE(askCode("Code ?", "t", std::chrono::milliseconds(1000)));
}

TEST_F(AppleScript, ApprovalNeedsSuccessAndTheAutoriserButton) {
  struct Case {
    std::vector<std::string> answer;  // macsim answer arguments; empty: none queued
    bool approved;
  };
  // The button name is compared without regard to case, so "AUTORISER" approves. "Plus tard" shows
  // that an answer other than refusal is still no approval.
  const Case cases[] = {
      {{"Autoriser"}, true}, {{"Refuser"}, false},   {{"--cancel"}, false}, {{}, false},
      {{"--hang"}, false},   {{"Plus tard"}, false}, {{"AUTORISER"}, true},
  };
  for (const auto& c : cases) {
    if (!c.answer.empty()) {
      std::vector<std::string> args{"answer"};
      args.insert(args.end(), c.answer.begin(), c.answer.end());
      macsim(args);
    }
    EXPECT_EQ(
        askApproval("Autoriser ?", "ZANTO · Validation mobile", std::chrono::milliseconds(2000)),
        c.approved)
        << (c.answer.empty() ? "none" : c.answer[0]);
  }
  // The run now fails although an approving answer is queued, so the failure must win over the
  // answer.
  setFault("osascript-error", "0:0: execution error: Not authorised to send Apple events. (-1743)");
  answer("Autoriser");
  EXPECT_EQ(askApproval("Autoriser ?", "t"), false);
}

TEST_F(AppleScript, ChosenFileIsTheTrimmedPath) {
  answer("/Volumes/KEY/Alice-ZANTO-K-123456.zanto ");
  auto path = chooseFile("Ajouter une ZANTO KEY");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/Volumes/KEY/Alice-ZANTO-K-123456.zanto");
  EXPECT_EQ(dialogs().back()["prompt"], "Ajouter une ZANTO KEY");
  answer("   ");
  auto empty = chooseFile("p");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::Cancelled);
  answerCancel();
  EXPECT_FALSE(chooseFile("p"));
  // A chooser nobody answers ends at its time-out, not as a cancel.
  macsim({"answer", "--hang"});
  auto late = chooseFile("p", std::chrono::milliseconds(300));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::TimedOut);
}

TEST(DeskQueue, OneTurnAtATimeInArrivalOrderEachUntilItsDeadline) {
  using namespace std::chrono_literals;
  DeskQueue desk;
  auto in = [] { return DeskQueue::Clock::now(); };
  // Holds the desk so that the threads below pile up behind it until the reset.
  auto first = desk.wait(in() + 1s);
  ASSERT_TRUE(first);

  std::mutex m;
  std::vector<std::string> served;
  auto waiter = [&](std::string name, std::chrono::milliseconds limit) {
    return std::thread([&, name, limit] {
      auto turn = desk.wait(in() + limit);
      // Declared after the turn, so it is released before it. The name is recorded while the turn
      // is still held, which makes the list show the order of service.
      std::lock_guard lock(m);
      served.push_back(turn ? name : name + " gave up");
      if (turn) std::this_thread::sleep_for(20ms);
    });
  };
  std::thread b = waiter("b", 5s);
  // The pauses give each thread time to join the queue before the next one starts; without them
  // the arrival order would be left to the scheduler.
  std::this_thread::sleep_for(30ms);
  std::thread c = waiter("c", 5s);
  std::this_thread::sleep_for(30ms);
  // One whose own time-out passes while the desk is taken fails, and does
  // not hold up those behind it.
  EXPECT_FALSE(desk.wait(in() + 50ms));
  std::thread d = waiter("d", 5s);
  std::this_thread::sleep_for(30ms);
  first.reset();
  // Once all three are joined, the list can be read without the lock.
  for (auto* t : {&b, &c, &d}) t->join();
  EXPECT_EQ(served, (std::vector<std::string>{"b", "c", "d"}));
  // The deadline is already reached, yet a free desk is given at once: the limit matters only to
  // those who must wait.
  EXPECT_TRUE(desk.wait(in()));
}

TEST_F(AppleScript, DialogsComeToTheDeskOneAtATime) {
  using namespace std::chrono_literals;
  // Each answer keeps its dialog up a while: overlapping runs would show.
  for (const char* pin : {"1111", "2222", "3333"}) macsim({"answer", "--hold", "300", pin});
  std::vector<Result<Secret>> answers(3);
  std::vector<std::thread> asking;
  for (int i = 0; i < 3; ++i)
    asking.emplace_back(
        [&, i] { answers[i] = askHiddenAnswer("PIN " + std::to_string(i), "Valider"); });
  std::this_thread::sleep_for(100ms);
  // A dialog whose own time-out runs out while it waits says so.
  auto late = askCode("Code ?", "t", 200ms);
  for (auto& t : asking) t.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::DeskBusy);
  EXPECT_EQ(noAnswerError(late.error(), "validation mobile annulee").message, kDeskBusyMessage);
  std::vector<std::string> pins;
  for (auto& a : answers) {
    ASSERT_TRUE(a);
    pins.emplace_back(a->view());
  }
  std::sort(pins.begin(), pins.end());
  EXPECT_EQ(pins, (std::vector<std::string>{"1111", "2222", "3333"}));
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 3u);
  for (const auto& d : shown) EXPECT_EQ(d["on_desk"], 1) << d;
}

TEST_F(AppleScript, QuitRequestNamesEachApplication) {
  requestHostsQuit(mac, {"veltra.zanto-sorvane.menubar", "veltra.zanto-sorvane"},
                   std::chrono::seconds(30));
  Run quits = macsim({"quits"});
  EXPECT_EQ(quits.output, "veltra.zanto-sorvane.menubar\nveltra.zanto-sorvane\n");
}

}  // namespace
}  // namespace zanto
