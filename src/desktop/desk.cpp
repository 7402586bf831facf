#include "desktop/desk.h"

#include <algorithm>

#include "core/text.h"
#include "platform/ports.h"

namespace zanto {

Error noAnswerError(const Error& why, std::string_view cancelled) {
  if (why.kind == ErrorKind::DeskBusy || why.kind == ErrorKind::NoWindow) return why;
  return Error(why.kind, std::string(cancelled));
}

std::optional<DeskQueue::Turn> DeskQueue::wait(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t me = next_++;
  waiting_.push_back(me);
  // The condition is tested once more at the deadline, so a desk free by then is still granted.
  // With tickets 5 and 6 waiting, 6 sleeps on until 5 has left the queue.
  const bool mine =
      cv_.wait_until(lock, deadline, [&] { return !busy_ && waiting_.front() == me; });
  // The ticket goes on success and on time-out alike; left at the front, it would block all later
  // ones.
  std::erase(waiting_, me);
  if (!mine) {
    cv_.notify_all();  // the next in line may be this one's successor
    return std::nullopt;
  }
  busy_ = true;
  // Moving the turn into the optional empties the temporary, whose destructor would otherwise call
  // release and lock the mutex already held here.
  return Turn(this);
}

void DeskQueue::release() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  // Only the front ticket may proceed, so a single wake-up could reach another waiter and be lost.
  cv_.notify_all();
}

DeskQueue& deskQueue() {
  static DeskQueue desk;
  return desk;
}

namespace {

// Shows the dialog once the desk is free, with what is left of the time-out;
// DeskBusy when the time-out passed while waiting.
template <class Ask>
auto onDesk(std::chrono::milliseconds timeout, Ask ask) -> decltype(ask(timeout)) {
  const auto start = DeskQueue::Clock::now();
  auto turn = deskQueue().wait(start + timeout);
  if (!turn) return fail(ErrorKind::DeskBusy, std::string(kDeskBusyMessage));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout -
                                                                          DeskQueue::Clock::now());
  return ask(std::max(left, std::chrono::milliseconds(1)));
}

}  // namespace

Result<Secret> askHiddenAnswer(std::string_view prompt, std::string_view okButton,
                               std::chrono::milliseconds timeout) {
  return onDesk(timeout, [&](std::chrono::milliseconds left) {
    return platform::desktop().askHidden(prompt, okButton, left);
  });
}

Result<std::string> askCode(std::string_view prompt, std::string_view title,
                            std::chrono::milliseconds timeout) {
  return onDesk(timeout, [&](std::chrono::milliseconds left) {
    return platform::desktop().askCode(prompt, title, left);
  });
}

Result<bool> askApproval(std::string_view prompt, std::string_view title,
                         std::chrono::milliseconds timeout) {
  auto chosen = onDesk(timeout, [&](std::chrono::milliseconds left) {
    return platform::desktop().askButtons({.prompt = prompt,
                                           .title = title,
                                           .buttons = {"Refuser", "Autoriser"},
                                           .defaultButton = "Autoriser",
                                           .cancelButton = "Refuser",
                                           .timeout = left});
  });
  // A dialog that never showed is no refusal.
  if (!chosen &&
      (chosen.error().kind == ErrorKind::DeskBusy || chosen.error().kind == ErrorKind::NoWindow))
    return fail(chosen.error());
  return chosen && containsText(toLowerAscii(*chosen), "autoriser");
}

Result<std::string> chooseFile(std::string_view prompt, std::chrono::milliseconds timeout) {
  return onDesk(timeout, [&](std::chrono::milliseconds left) {
    return platform::desktop().chooseFile(prompt, left);
  });
}

Result<std::string> askChoice(std::string_view prompt, std::string_view title,
                              std::string_view choice, std::string_view keep,
                              std::chrono::milliseconds timeout) {
  return onDesk(timeout, [&](std::chrono::milliseconds left) {
    return platform::desktop().askButtons({.prompt = prompt,
                                           .title = title,
                                           .buttons = {choice, keep},
                                           .defaultButton = keep,
                                           .cancelButton = keep,
                                           .timeout = left});
  });
}

}  // namespace zanto
