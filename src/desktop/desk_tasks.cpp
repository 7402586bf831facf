#include "desktop/desk_tasks.h"

#include <algorithm>

#include "core/change_signal.h"
#include "core/command.h"
#include "core/constants.h"
#include "core/text.h"
#include "desktop/desk_lane.h"
#include "platform/ports.h"

namespace zanto {

namespace {

void notifyOnDesktopLane(const std::string& title, const std::string& body) {
  runOnDesktopLane(
      [title, body] { platform::desktop().notify(title, body, false, kNotificationTimeout); });
}

}  // namespace

DeskTasks::DeskTasks(const Clock& clock, Notify notify)
    : clock_(clock), notify_(notify ? std::move(notify) : Notify(notifyOnDesktopLane)) {}

std::uint64_t DeskTasks::start(Start s) {
  std::string notice;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    settleLocked(now);
    deskTask t;
    t.ID = id = next_++;
    t.Kind = std::string(s.kind);
    t.Title = std::move(s.title);
    t.Step = std::move(s.step);
    t.State = std::string(kTaskRunning);
    t.StartedAt = now;
    if (s.announce) notice = t.Title + " : " + t.Step;
    tasks_.push_back(std::move(t));
    // The oldest finished ones make room first.
    while (tasks_.size() > kTasksKept) {
      auto done = std::find_if(tasks_.begin(), tasks_.end(),
                               [](const deskTask& x) { return x.State != kTaskRunning; });
      tasks_.erase(done == tasks_.end() ? tasks_.begin() : done);
    }
  }
  if (!notice.empty()) notify_(std::string(kProductName), notice);
  notifyGUIInventoryChange();
  return id;
}

void DeskTasks::step(std::uint64_t id, std::string step) {
  {
    std::lock_guard lock(mutex_);
    auto t =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const deskTask& x) { return x.ID == id; });
    if (t == tasks_.end() || t->State != kTaskRunning) return;
    t->Step = std::move(step);
  }
  notifyGUIInventoryChange();
}

void DeskTasks::wait(std::uint64_t id, std::string step, std::string tag,
                     std::chrono::seconds lifetime, std::string expiredMessage) {
  {
    std::lock_guard lock(mutex_);
    auto t =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const deskTask& x) { return x.ID == id; });
    if (t == tasks_.end() || t->State != kTaskRunning) return;
    t->Step = std::move(step);
    t->Tag = std::move(tag);
    t->Deadline = clock_.now() + lifetime;
    t->DeadlineMessage = std::move(expiredMessage);
  }
  notifyGUIInventoryChange();
}

void DeskTasks::finish(std::uint64_t id, bool ok, std::string step, std::string message) {
  std::string notice;
  {
    std::lock_guard lock(mutex_);
    auto t =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const deskTask& x) { return x.ID == id; });
    if (t == tasks_.end() || t->State != kTaskRunning) return;
    t->State = std::string(ok ? kTaskDone : kTaskFailed);
    t->Step = std::move(step);
    t->Message = std::move(message);
    t->EndedAt = clock_.now();
    notice = t->Title + " : " + t->Step;
    if (!ok && !t->Message.empty()) notice += " — " + t->Message;
  }
  notify_(std::string(kProductName), notice);
  notifyGUIInventoryChange();
}

std::optional<std::uint64_t> DeskTasks::running(std::string_view kind, std::string_view tag) {
  std::lock_guard lock(mutex_);
  settleLocked(clock_.now());
  for (const auto& t : tasks_)
    if (t.State == kTaskRunning && t.Kind == kind && t.Tag == tag) return t.ID;
  return std::nullopt;
}

std::vector<deskTask> DeskTasks::current() {
  std::lock_guard lock(mutex_);
  settleLocked(clock_.now());
  return {tasks_.rbegin(), tasks_.rend()};
}

void DeskTasks::settleLocked(std::chrono::system_clock::time_point now) {
  for (auto& t : tasks_) {
    if (t.State == kTaskRunning && t.Deadline && *t.Deadline <= now) {
      t.State = std::string(kTaskFailed);
      t.Step = "Échec";
      t.Message = t.DeadlineMessage;
      t.EndedAt = *t.Deadline;
    }
  }
  std::erase_if(tasks_, [&](const deskTask& t) {
    return t.State != kTaskRunning && t.EndedAt + kFinishedTaskShown < now;
  });
}

DeskTasks& deskTasks() {
  static DeskTasks tasks;
  return tasks;
}

std::string singleLine(std::string_view text, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  while (!text.empty()) {
    auto [r, n] = decodeUtf8(text);
    text.remove_prefix(n);
    if (++chars > maxChars) {
      out += "…";
      break;
    }
    // Bidirectional overrides would show the text in another order.
    const bool breaks = r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0) || r == 0x2028 ||
                        r == 0x2029 || (r >= 0x202a && r <= 0x202e) ||
                        (r >= 0x2066 && r <= 0x2069) || r == kUtf8Invalid;
    appendUtf8(out, breaks ? U'?' : r);
  }
  return out;
}

std::string eraseTaskTitle(const drive& d) {
  return "Effacement de « " + singleLine(d.Name) + " » (" + d.SizeHuman + ")";
}

}  // namespace zanto
