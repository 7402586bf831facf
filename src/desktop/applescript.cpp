/*
 * Builds AppleScript sources and runs them through osascript to show notifications and dialogs and
 * to quit applications. Caller texts pass through one quoting function before they join a script.
 * Dialogs first wait for a turn at a process-wide desk, so those asked for here appear one after
 * another, and the waiting counts against their time-out. The command's result then becomes an
 * answer or a reason why there is none. Notifications and quit requests do not queue at the desk.
 */
#include "desktop/applescript.h"

#include <algorithm>

#include "agent/format.h"
#include "agent/text.h"
#include "agent/worker_lane.h"
#include "platform/paths.h"

namespace zanto {
namespace {

std::string osascript() {
  return platform::macPath("/usr/bin/osascript");
}

}  // namespace

std::string appleScriptString(std::string_view text) {
  // AppleScript knows only the escapes \" \\ \n \r \t; any other control
  // character is joined in as (character id N), so every text comes through
  // exactly and none can end the literal. Bytes that are not UTF-8 become
  // U+FFFD: a script must be text.
  std::string out = "\"";
  bool joined = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = decodeUtf8(text.substr(i));
    // A length of zero would leave i where it is and loop for ever.
    if (len == 0) break;
    i += len;
    switch (r) {
      case '"':
        out += "\\\"";
        // Continues the for loop, not the switch, so an escaped character skips the general
        // handling below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      // Closes the literal, joins the character and opens a new literal: a, byte 7, b becomes ("a"
      // & (character id 7) & "b").
      out += "\" & (character id " + std::to_string(static_cast<unsigned>(r)) + ") & \"";
      joined = true;
    } else {
      appendUtf8(out, r);
    }
  }
  out += "\"";
  // The parentheses keep a joined text a single operand, whatever words of the script follow it.
  return joined ? "(" + out + ")" : out;
}

std::string notificationScript(std::string_view title, std::string_view body) {
  return "display notification " + appleScriptString(body) + " with title " +
         appleScriptString(title);
}

std::string hiddenAnswerScript(std::string_view prompt, std::string_view okButton) {
  return "text returned of (display dialog " + appleScriptString(prompt) +
         " default answer \"\" with hidden answer buttons {\"Annuler\", " +
         appleScriptString(okButton) + "} default button " + appleScriptString(okButton) +
         " with title \"ZANTO Sorvane\")";
}

// Pressing the cancel button makes AppleScript raise an error, so osascript fails and askCode
// reports no answer instead of an empty code.
std::string codeDialogScript(std::string_view prompt, std::string_view title) {
  return "text returned of (display dialog " + appleScriptString(prompt) +
         " default answer \"\" buttons {\"Annuler\", \"Verifier\"} default button \"Verifier\" "
         "cancel button \"Annuler\" with title " +
         appleScriptString(title) + " with icon caution)";
}

// Returns the dialog's whole record, such as "button returned:Autoriser", which askApproval
// searches for the button's name. Changing that label means changing the search too.
std::string approvalDialogScript(std::string_view prompt, std::string_view title) {
  return "display dialog " + appleScriptString(prompt) + " with title " + appleScriptString(title) +
         " buttons {\"Refuser\", \"Autoriser\"} default button \"Autoriser\" cancel button "
         "\"Refuser\" with icon caution";
}

std::string chooseFileScript(std::string_view prompt) {
  return "POSIX path of (choose file with prompt " + appleScriptString(prompt) + ")";
}

std::string quitApplicationsScript(const std::vector<std::string>& appIds) {
  std::string script = "\n";
  // Each application has its own try block, so one that cannot be told to quit does not stop the
  // ones after it. An empty list gives a script of one line break.
  for (const auto& id : appIds)
    script += "try\n  tell application id " + appleScriptString(id) + " to quit\nend try\n";
  return script;
}

CommandResult runAppleScript(const std::string& script, std::chrono::milliseconds timeout) {
  return runCommand(osascript(), {"-e", script}, CommandOptions(timeout));
}

CommandResult runAppleScriptInput(const std::string& script, std::chrono::milliseconds timeout) {
  // Without arguments osascript reads its script from standard input, which keeps the text out of
  // the process's argument list.
  return runCommand(osascript(), {}, CommandOptions(timeout, script));
}

void showNotification(std::string_view title, std::string_view body,
                      std::chrono::milliseconds timeout) {
  runAppleScript(notificationScript(title, body), timeout);
}

namespace {
WorkerLane& desktopLane() {
  static auto lane = std::make_shared<WorkerLane>(1);
  return *lane;
}
}  // namespace

void runOnDesktopLane(std::move_only_function<void()> job) {
  // With 64 jobs already queued, a new one is dropped and the caller is not told.
  if (desktopLane().queued() >= 64) return;
  desktopLane().submit(std::move(job));
}

bool waitForDesktopLane(std::chrono::milliseconds limit) {
  return desktopLane().waitIdle(limit);
}

Error noAnswerError(NoAnswer why, std::string_view cancelled) {
  // Only a busy desk has a message of its own; a time-out gets the caller's `cancelled` text as
  // well.
  return Error(std::string(why == NoAnswer::DeskBusy ? kDeskBusyMessage : cancelled));
}

// Grants turns in order of arrival. A caller proceeds only when the desk is free and its number is
// at the front, so a newcomer cannot overtake. Nothing is returned when the deadline passes first.
std::optional<DeskQueue::Turn> DeskQueue::wait(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t me = next_++;
  waiting_.push_back(me);
  const bool mine =
      cv_.wait_until(lock, deadline, [&] { return !busy_ && waiting_.front() == me; });
  // The number goes in both outcomes. If 2 timed out and stayed in front of 3, the desk would
  // never be granted again.
  std::erase(waiting_, me);
  if (!mine) {
    cv_.notify_all();  // the next in line may be this one's successor
    return std::nullopt;
  }
  // Set under the same lock as the check, so two callers cannot both find the desk free. Every
  // granted turn must end in release(), or later callers wait until their deadlines.
  busy_ = true;
  return Turn(this);
}

void DeskQueue::release() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  // Wakes all waiters because only the front one may go on; waking a single other one would leave
  // the desk idle.
  cv_.notify_all();
}

DeskQueue& deskQueue() {
  static DeskQueue desk;
  return desk;
}

namespace {

NoAnswer noAnswerOf(const CommandResult& r) {
  // Every failure other than the time-out counts as Cancelled, including a script that could not
  // run.
  return r.error && r.error->message == kTimedOut ? NoAnswer::TimedOut : NoAnswer::Cancelled;
}

// Runs a dialog's script once the desk is free, with what is left of the
// time-out; nothing when the time-out passed while waiting.
std::optional<CommandResult> runOnDesk(const std::string& script,
                                       std::chrono::milliseconds timeout) {
  const auto start = DeskQueue::Clock::now();
  // The turn is held until this function returns, so the desk stays taken while the dialog is
  // open.
  auto turn = deskQueue().wait(start + timeout);
  if (!turn) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout -
                                                                          DeskQueue::Clock::now());
  // With a time-out of 60 s and 20 s spent waiting, the dialog gets 40 s. The floor of 1 ms covers
  // a deadline that passes between the grant and this line.
  return runAppleScript(script, std::max(left, std::chrono::milliseconds(1)));
}

}  // namespace

DeskAnswer<Secret> askHiddenAnswer(std::string_view prompt, std::string_view okButton,
                                   std::chrono::milliseconds timeout) {
  std::optional<CommandResult> r = runOnDesk(hiddenAnswerScript(prompt, okButton), timeout);
  if (!r) return std::unexpected(NoAnswer::DeskBusy);
  DeskAnswer<Secret> answer = std::unexpected(noAnswerOf(*r));
  // The trimmed view points into the output, so the secret has to be copied before the wipe below.
  // The wipe also runs when the dialog failed.
  if (r->ok()) answer = Secret::copyOf(trimSpace(r->output));
  wipeAll(r->output);
  return answer;
}

DeskAnswer<std::string> askCode(std::string_view prompt, std::string_view title,
                                std::chrono::milliseconds timeout) {
  std::optional<CommandResult> r = runOnDesk(codeDialogScript(prompt, title), timeout);
  if (!r) return std::unexpected(NoAnswer::DeskBusy);
  if (!r->ok()) return std::unexpected(noAnswerOf(*r));
  // The code is handed over untrimmed, unlike the hidden answer.
  return std::move(r->output);
}

DeskAnswer<bool> askApproval(std::string_view prompt, std::string_view title,
                             std::chrono::milliseconds timeout) {
  std::optional<CommandResult> r = runOnDesk(approvalDialogScript(prompt, title), timeout);
  if (!r) return std::unexpected(NoAnswer::DeskBusy);
  // A refusal, a closed dialog and a dialog that timed out all give false. Only a desk that stayed
  // busy is reported as an error, so callers cannot mistake silence for consent.
  return r->ok() && containsText(toLowerAscii(r->output), "autoriser");
}

DeskAnswer<std::string> chooseFile(std::string_view prompt, std::chrono::milliseconds timeout) {
  std::optional<CommandResult> r = runOnDesk(chooseFileScript(prompt), timeout);
  if (!r) return std::unexpected(NoAnswer::DeskBusy);
  std::string_view path = trimSpace(r->output);
  if (!r->ok()) return std::unexpected(noAnswerOf(*r));
  // A successful run without a path is treated as a cancelled choice, so callers never receive an
  // empty path.
  if (path.empty()) return std::unexpected(NoAnswer::Cancelled);
  return std::string(path);
}

std::string choiceDialogScript(std::string_view prompt, std::string_view title,
                               std::string_view choice, std::string_view keep) {
  // `keep` is both the default and the cancel button, so Return and Escape choose the same
  // outcome. Pressing it raises the cancel error, and askChoice then reports Cancelled rather than
  // the label; a returned text therefore means `choice` was pressed.
  const std::string keepText = appleScriptString(keep);
  return "button returned of (display dialog " + appleScriptString(prompt) + " with title " +
         appleScriptString(title) + " buttons {" + appleScriptString(choice) + ", " + keepText +
         "} default button " + keepText + " cancel button " + keepText + " with icon caution)";
}

DeskAnswer<std::string> askChoice(std::string_view prompt, std::string_view title,
                                  std::string_view choice, std::string_view keep,
                                  std::chrono::milliseconds timeout) {
  std::optional<CommandResult> r =
      runOnDesk(choiceDialogScript(prompt, title, choice, keep), timeout);
  if (!r) return std::unexpected(NoAnswer::DeskBusy);
  if (!r->ok()) return std::unexpected(noAnswerOf(*r));
  return std::string(trimSpace(r->output));
}

void requestHostsQuit(const std::vector<std::string>& appIds, std::chrono::milliseconds timeout) {
  // The result is ignored, so the caller does not learn whether the applications have quit.
  runAppleScript(quitApplicationsScript(appIds), timeout);
}

}  // namespace zanto
