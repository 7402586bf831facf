#pragma once
// Long work at the desk (erasing a stick, making a key) as named tasks with
// their current step, for the dashboard to show while they run and for a
// while after they end. Each change raises the inventory change signal, so
// an open page learns of it at once; a start and an end are also shown as
// desktop notifications.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "platform/removable_drives.h"

namespace zanto {

inline constexpr std::string_view kTaskErase = "erase";
inline constexpr std::string_view kTaskCreate = "create";
inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskFailed = "failed";

// How long a finished task stays on the page, and how many are kept.
inline constexpr std::chrono::seconds kFinishedTaskShown{300};
inline constexpr std::size_t kTasksKept = 8;

struct deskTask {
  std::uint64_t ID = 0;
  std::string Kind{};   // "erase", "create"
  std::string Title{};  // names the stick (and the owner of a new key)
  std::string Step{};   // what happens now, or what happened last
  std::string State{};  // "running", "done", "failed"
  std::string Message{};
  std::chrono::system_clock::time_point StartedAt{};
  std::chrono::system_clock::time_point EndedAt{};  // epoch while running
  // Ties the steps of one piece of work done by several commands (a key's
  // generation id); not shown.
  std::string Tag{};
  // A running task that nobody ends by then reads as failed with this.
  std::optional<std::chrono::system_clock::time_point> Deadline{};
  std::string DeadlineMessage{};
};

class DeskTasks {
 public:
  using Notify = std::function<void(const std::string& title, const std::string& body)>;

  // notify: how a start and an end reach the desk (a notification on the
  // desktop lane unless told).
  explicit DeskTasks(const Clock& clock = systemClock(), Notify notify = {});

  struct Start {
    std::string_view kind{};
    std::string title{};
    std::string step{};
    bool announce = true;  // false when the work shows its own notice
  };
  std::uint64_t start(Start s);
  void step(std::uint64_t id, std::string step);
  // The task now waits for another command (tagged so that one finds it);
  // nobody ending it within `lifetime` makes it fail with `expiredMessage`.
  void wait(std::uint64_t id, std::string step, std::string tag, std::chrono::seconds lifetime,
            std::string expiredMessage);
  // Ends the task; the message says what came of it (the error's text on
  // failure).
  void finish(std::uint64_t id, bool ok, std::string step, std::string message);
  // The running task with this kind and tag.
  std::optional<std::uint64_t> running(std::string_view kind, std::string_view tag);

  // Newest first: the running tasks and those that ended in the last five
  // minutes; a running task past its deadline is shown as failed.
  std::vector<deskTask> current();

 private:
  void settleLocked(std::chrono::system_clock::time_point now);

  const Clock& clock_;
  Notify notify_;
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::vector<deskTask> tasks_;  // oldest first
};

// The agent's one record of tasks.
DeskTasks& deskTasks();

// A text from outside (a stick's name, a file name) on one line: control
// and line-breaking characters become "?", and a text longer than
// `maxChars` characters is cut with "…".
std::string singleLine(std::string_view text, std::size_t maxChars = 48);

// "Effacement de « NAME » (SIZE)": which stick, as the desk user knows it.
std::string eraseTaskTitle(const drive& d);

}  // namespace zanto
