#pragma once
// Dialogs, notifications and quit requests: short AppleScripts run by
// /usr/bin/osascript. Every text put into a script travels as a string
// literal, so texts from outside (device and browser names, file names)
// cannot end the literal and become script.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/command.h"
#include "agent/error.h"
#include "agent/secret.h"

namespace zanto {

inline constexpr std::chrono::milliseconds kMobileDialogTimeout{100000};

// Why a desk dialog gave no answer: it was dismissed (or the tool failed), its
// time passed while it was shown, or another dialog kept the desk until this
// one's time-out had passed.
enum class NoAnswer { Cancelled, TimedOut, DeskBusy };
template <class T>
using DeskAnswer = std::expected<T, NoAnswer>;

inline constexpr std::string_view kDeskBusyMessage =
    "une autre fenetre ZANTO Sorvane attendait deja une reponse; delai depasse";

// The caller's own message for a dismissed dialog, the busy one otherwise.
Error noAnswerError(NoAnswer why, std::string_view cancelled);

// At most one dialog on the desk. The others wait their turn, in the order
// they came, each until its own deadline.
class DeskQueue {
 public:
  using Clock = std::chrono::steady_clock;

  class Turn {
   public:
    explicit Turn(DeskQueue* queue) : queue_(queue) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (queue_) queue_->release();
    }

   private:
    DeskQueue* queue_;
  };

  // The desk once every dialog before this one is done, or nothing when the
  // deadline passes first.
  std::optional<Turn> wait(Clock::time_point deadline);

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ = 0;
  bool busy_ = false;
};

// The agent's one desk.
DeskQueue& deskQueue();

// The text as an AppleScript string: a double-quoted literal with its
// backslash escapes, other control characters joined as (character id N).
std::string appleScriptString(std::string_view text);

// Script forms.
std::string notificationScript(std::string_view title, std::string_view body);
// Hidden text entry with "Annuler" and okButton ("Valider" or "Confirmer"),
// titled "ZANTO Sorvane".
std::string hiddenAnswerScript(std::string_view prompt, std::string_view okButton);
// Visible code entry with "Annuler" and "Verifier" and the caution icon.
std::string codeDialogScript(std::string_view prompt, std::string_view title);
// "Refuser" or "Autoriser", with the caution icon.
std::string approvalDialogScript(std::string_view prompt, std::string_view title);
// The POSIX path of a file chosen in the standard chooser.
std::string chooseFileScript(std::string_view prompt);
// One try block per application: tell application id ... to quit. A leading
// and a trailing line feed.
std::string quitApplicationsScript(const std::vector<std::string>& appIds);

// osascript -e script, output and error together, killed at the time-out
// (kNotificationTimeout, kDialogTimeout... by purpose).
CommandResult runAppleScript(const std::string& script, std::chrono::milliseconds timeout);

// The same, with the script on standard input, for scripts that carry a
// secret: argument lists are visible to every local user.
CommandResult runAppleScriptInput(const std::string& script, std::chrono::milliseconds timeout);

// Shows a notification and waits for osascript to exit (at most
// kNotificationTimeout); the result is ignored.
void showNotification(std::string_view title, std::string_view body,
                      std::chrono::milliseconds timeout = kNotificationTimeout);

// Runs a short desktop job (a notification) on the desktop lane: one
// thread, so notifications show in the order they were sent, and at most 64
// jobs waiting; beyond that the job is dropped, so a burst of events never
// piles up threads or processes.
void runOnDesktopLane(std::move_only_function<void()> job);

// Until the desktop lane has nothing queued or running, at most `limit`.
bool waitForDesktopLane(std::chrono::milliseconds limit);

// Every dialog below waits for its turn on the desk (deskQueue); its time-out
// counts from the call, waiting included.

// The trimmed answer. The answer is a PIN: it is held as a Secret and the
// tool's output is overwritten.
DeskAnswer<Secret> askHiddenAnswer(std::string_view prompt, std::string_view okButton,
                                   std::chrono::milliseconds timeout = kDialogTimeout);

// The dialog's output as it came (the caller normalises it).
DeskAnswer<std::string> askCode(std::string_view prompt, std::string_view title,
                                std::chrono::milliseconds timeout = kMobileDialogTimeout);

// Approved only when the dialog succeeded and its output, lower-cased,
// contains "autoriser"; a dismissed dialog is a refusal.
DeskAnswer<bool> askApproval(std::string_view prompt, std::string_view title,
                             std::chrono::milliseconds timeout = kMobileDialogTimeout);

// The chosen path (trimmed); an empty choice counts as dismissed.
DeskAnswer<std::string> chooseFile(std::string_view prompt,
                                   std::chrono::milliseconds timeout = kDialogTimeout);

// Buttons (the first is the choice, the last the default and cancel button)
// with the caution icon; the button chosen, which for the cancel button is a
// dismissal.
std::string choiceDialogScript(std::string_view prompt, std::string_view title,
                               std::string_view choice, std::string_view keep);
DeskAnswer<std::string> askChoice(std::string_view prompt, std::string_view title,
                                  std::string_view choice, std::string_view keep,
                                  std::chrono::milliseconds timeout);

// Asks the applications to quit and waits for the script, at most the
// time-out; the result is ignored.
void requestHostsQuit(const std::vector<std::string>& appIds, std::chrono::milliseconds timeout);

}  // namespace zanto
