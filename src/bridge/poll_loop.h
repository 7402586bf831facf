#pragma once
// The server channel's poll loop: offline wait, pairing, a start-up burst of
// fast polls, steady polls with the state report every 20 s or when due,
// quick polls after a delivered result, tolerance of short outages, attempts
// spaced out once an outage has lasted, and a rejected token forgotten so
// that the next run recovers the device. Every dependency is a parameter,
// time included, so each rule is tested exactly.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "bridge/result_delivery.h"
#include "core/clock.h"
#include "core/json.h"
#include "settings/settings_file.h"

namespace zanto {

inline constexpr std::chrono::seconds kPollTimeout{12};
inline constexpr std::chrono::milliseconds kBurstInterval{700};
inline constexpr std::chrono::seconds kSteadyInterval{5};
inline constexpr std::chrono::seconds kStateReportPeriod{20};
inline constexpr std::chrono::seconds kQuickPeriod{4};
inline constexpr std::chrono::seconds kFailurePause{2};
// Once polls have failed without any response for this long, the pause
// after each failure doubles, up to the longest: an agent without a network
// builds its state report (tens of tool runs on a Mac) once a minute instead
// of every 2 s.
inline constexpr std::chrono::minutes kSilentOutage{2};
inline constexpr std::chrono::seconds kLongestOutagePause{60};
inline constexpr std::chrono::seconds kOfflinePause{1};
inline constexpr std::chrono::seconds kPairingPause{5};
inline constexpr std::chrono::seconds kRepairingPause{3};
inline constexpr std::chrono::seconds kConnectedGrace{45};
inline constexpr int kDegradedFailures = 5;
inline constexpr std::chrono::seconds kBetweenRuns{3};

inline constexpr std::string_view kOfflineManualError = "Mode hors ligne manuel";
inline constexpr std::string_view kResultNotDelivered = "résultat commande non transmis: ";

// Ends a spaced-out pause of the loop at once, as the user expects of the
// dashboard's retry and of a network that has just come back.
class OutageWake {
 public:
  enum class Reason { none, dashboard, network };
  virtual ~OutageWake() = default;
  // What happened before now ends no later pause.
  virtual void forget() = 0;
  // Waits up to d; why it ended early, or none.
  virtual Reason waitFor(std::chrono::milliseconds d) = 0;
};

struct PollLoopDeps {
  Clock* clock = nullptr;
  // The spaced-out pauses; without it they are plain sleeps of the clock.
  OutageWake* wake = nullptr;
  RemoteSend send;
  // True once the bridge state holds a device token.
  std::function<bool()> ensurePairing;
  std::function<RemoteCommandResult(const OJson& command, std::int64_t id)> executeCommand;
  std::function<OJson()> statePayload;
  // The settings after ending an expired offline period.
  std::function<userSettings()> networkSettings;
  // Forgets the device token of an origin and device.
  std::function<void(std::string_view origin, std::string_view deviceUID)> forgetPairing;
  // Gives the allocator's free pages back to the system; called as a
  // steady pause begins after a state report went out, when what the report
  // used has just been freed.
  std::function<void()> releaseMemory;
  LogSink log;
  // Once requested, the loop returns at its next step: the clock's pauses
  // and the wake are expected to end at the same request.
  std::stop_token stop;
};

// A token the server no longer accepts: status 401 or 403, or 400 with
// "invalide", "revoqu", "révoqu" or "autorisation" in the lower-cased
// message.
bool serverRejectedToken(int status, std::string_view message);

// One run of the loop. Returns when the token was rejected, when the
// network mode went off while the device was not paired, or once stopped.
void remotePollLoop(const PollLoopDeps& deps);

// Until stopped: one run, a 3 s pause, the next run.
void runRemoteBridge(const PollLoopDeps& deps);

}  // namespace zanto
