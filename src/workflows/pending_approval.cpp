/*
 * Holds a single approval record behind a shared mutex, from which payload builds the dashboard's
 * JSON. A call to set replaces whatever was there, while setStage and clear act only when the
 * command id matches, so a late call for a replaced command leaves the newer record alone. The
 * free functions forward to one process-wide instance.
 */
#include "workflows/pending_approval.h"

#include <ctime>
#include <mutex>

#include "core/change_signal.h"
#include "core/text.h"

namespace zanto {

PendingApproval::PendingApproval(WallClock now) : now_(std::move(now)) {}

void PendingApproval::set(std::int64_t commandID, std::string_view device, std::string_view browser,
                          std::string_view ip, std::string_view keyUID, TimePoint codeExpiresAt,
                          TimePoint requestExpiresAt) {
  // One reading of the clock serves both fallbacks and startedAt. With both expiries zero, a
  // record set at 12:00:00 gets a code expiry of 12:01:30 and a request expiry of 12:02:00.
  const TimePoint now = now_();
  if (codeExpiresAt == TimePoint{} || codeExpiresAt <= now) codeExpiresAt = now + kMobileCodeWindow;
  if (requestExpiresAt == TimePoint{} || requestExpiresAt < codeExpiresAt)
    requestExpiresAt = now + kMobileRequestWindow;
  {
    std::unique_lock guard(lock_);
    record_ = Record{true,
                     commandID,
                     std::string(trimSpace(device)),
                     std::string(trimSpace(browser)),
                     std::string(trimSpace(ip)),
                     std::string(trimSpace(keyUID)),
                     now,
                     codeExpiresAt,
                     requestExpiresAt,
                     "code"};
  }
  // Raised once the guard's scope has ended, so a reader that reacts by calling payload finds the
  // lock free. setStage and clear do the same, and signal even when the id did not match.
  notifyGUIInventoryChange();
}

void PendingApproval::setStage(std::int64_t commandID, std::string_view stage) {
  {
    std::unique_lock guard(lock_);
    if (record_.active && record_.commandID == commandID) record_.stage = trimSpace(stage);
  }
  notifyGUIInventoryChange();
}

void PendingApproval::clear(std::int64_t commandID) {
  {
    std::unique_lock guard(lock_);
    if (record_.commandID == commandID) record_ = Record{};
  }
  notifyGUIInventoryChange();
}

OJson PendingApproval::payload() const {
  const TimePoint now = now_();
  std::shared_lock guard(lock_);
  OJson out = OJson::object();
  out["active"] = record_.active;
  if (!record_.active) return out;
  const std::string stage = record_.stage.empty() ? "code" : record_.stage;
  // Only the "confirm" stage counts down to the request's expiry; any other stage counts down to
  // the code's.
  const TimePoint end = stage == "confirm" ? record_.requestExpiresAt : record_.codeExpiresAt;
  // The cast drops the fraction, so 89.6 seconds left shows as 89. Past the end the value is held
  // at 0, and the record stays active until clear or another set.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
  out["command_id"] = record_.commandID;
  out["key_uid"] = record_.keyUID;
  out["remaining_seconds"] = left > 0 ? left : 0;
  out["request_browser"] = record_.requestBrowser;
  out["request_device"] = record_.requestDevice;
  out["request_ip"] = record_.requestIP;
  out["server_clock_hint"] = formatRFC3339UTC(now);
  out["stage"] = stage;
  out["started_at"] = formatRFC3339UTC(record_.startedAt);
  return out;
}

PendingApproval& localPendingApproval() {
  static PendingApproval record;
  return record;
}

void setLocalPendingApproval(std::int64_t commandID, std::string_view device,
                             std::string_view browser, std::string_view ip, std::string_view keyUID,
                             PendingApproval::TimePoint codeExpiresAt,
                             PendingApproval::TimePoint requestExpiresAt) {
  localPendingApproval().set(commandID, device, browser, ip, keyUID, codeExpiresAt,
                             requestExpiresAt);
}

void setLocalPendingApprovalStage(std::int64_t commandID, std::string_view stage) {
  localPendingApproval().setStage(commandID, stage);
}

void clearLocalPendingApproval(std::int64_t commandID) {
  localPendingApproval().clear(commandID);
}

OJson localPendingApprovalPayload() {
  return localPendingApproval().payload();
}

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace zanto
