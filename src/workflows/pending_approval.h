#pragma once
// The mobile approval waiting at the desk, as the dashboard shows it: who
// asks, for which key, at which stage, and how long is left. One record for
// the process, changed only by the approval of its own command id.
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "workflows/bridge_link.h"

namespace zanto {

inline constexpr std::chrono::seconds kMobileCodeWindow{90};
inline constexpr std::chrono::seconds kMobileRequestWindow{120};

class PendingApproval {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit PendingApproval(WallClock now = systemNow);

  // A code expiry that is zero (the epoch) or past becomes now + 90 s; a
  // request expiry that is zero or before the code expiry, now + 120 s.
  void set(std::int64_t commandID, std::string_view device, std::string_view browser,
           std::string_view ip, std::string_view keyUID, TimePoint codeExpiresAt,
           TimePoint requestExpiresAt);
  // Only while active and holding this command id.
  void setStage(std::int64_t commandID, std::string_view stage);
  // Only while holding this command id.
  void clear(std::int64_t commandID);

  // The dashboard view, members sorted: only "active" false when nothing
  // waits.
  OJson payload() const;

  TimePoint now() const { return now_(); }

 private:
  struct Record {
    bool active = false;
    std::int64_t commandID = 0;
    std::string requestDevice, requestBrowser, requestIP, keyUID;
    TimePoint startedAt{}, codeExpiresAt{}, requestExpiresAt{};
    std::string stage;
  };

  WallClock now_;
  mutable std::shared_mutex lock_;
  Record record_;
};

// The process-wide record (`localPendingApproval`) and its operations; each
// change raises the dashboard's change signal.
PendingApproval& localPendingApproval();
void setLocalPendingApproval(std::int64_t commandID, std::string_view device,
                             std::string_view browser, std::string_view ip, std::string_view keyUID,
                             PendingApproval::TimePoint codeExpiresAt,
                             PendingApproval::TimePoint requestExpiresAt);
void setLocalPendingApprovalStage(std::int64_t commandID, std::string_view stage);
void clearLocalPendingApproval(std::int64_t commandID);
OJson localPendingApprovalPayload();

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);

}  // namespace zanto
