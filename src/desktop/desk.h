#pragma once
// The desk's dialogs, one at a time: each waits for its turn, in the order
// they came, and its time-out counts from the call, waiting included. The
// dialogs themselves are the platform's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/command.h"
#include "core/error.h"
#include "core/secret.h"
#include "platform/desktop_shell.h"

namespace zanto {

inline constexpr std::string_view kDeskBusyMessage =
    "une autre fenetre ZANTO Sorvane attendait deja une reponse; delai depasse";

// A dialog's failure as the caller reports it: its own message for a
// dismissed dialog (or one whose time ran out), kind kept; a dialog that
// never showed (DeskBusy, NoWindow) as it is.
Error noAnswerError(const Error& why, std::string_view cancelled);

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

// Each fails as the port's dialogs do, or with kDeskBusyMessage of kind
// DeskBusy when its time-out passed before the desk was free.

// The trimmed answer. The answer is a PIN: it is held as a Secret.
Result<Secret> askHiddenAnswer(std::string_view prompt, std::string_view okButton,
                               std::chrono::milliseconds timeout = kDialogTimeout);

// The dialog's output as it came (the caller normalises it).
Result<std::string> askCode(std::string_view prompt, std::string_view title,
                            std::chrono::milliseconds timeout = kMobileDialogTimeout);

// "Refuser" or "Autoriser", with the caution icon: approved only when the
// button chosen, lower-cased, says "autoriser"; a dismissed dialog is a
// refusal, one that waited for a busy desk or could not show is no answer.
Result<bool> askApproval(std::string_view prompt, std::string_view title,
                         std::chrono::milliseconds timeout = kMobileDialogTimeout);

// The chosen path (trimmed); an empty choice counts as dismissed.
Result<std::string> chooseFile(std::string_view prompt,
                               std::chrono::milliseconds timeout = kDialogTimeout);

// Two buttons, `choice` then `keep`, the latter the default and the cancel
// button, with the caution icon: the button chosen; `keep` reads as a
// dismissal.
Result<std::string> askChoice(std::string_view prompt, std::string_view title,
                              std::string_view choice, std::string_view keep,
                              std::chrono::milliseconds timeout);

}  // namespace zanto
