#pragma once
// Wrong pairing codes, counted so that no page can lock out another origin
// and guessing stays bounded. Each origin has kPerOrigin tries at the code;
// then that origin is refused until the code changes. All origins together
// have kPerCode tries at one code; then the code is replaced by a fresh one,
// which opens only after a back-off that doubles with each replacement
// (kFirstBackoff, 2×, 4×...). The table holds only origins that failed at
// the current code, so at most kPerCode of them. Time is a parameter; the
// owner keeps this under the pairing record's lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zanto {

class PairingAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerOrigin = 5;
  static constexpr int kPerCode = 20;
  static constexpr std::chrono::minutes kFirstBackoff{1};
  // The back-off stops doubling here (about 22 days).
  static constexpr int kMaxDoublings = 15;

  enum class Gate { Open, OriginLocked, BackingOff };
  struct Verdict {
    Gate gate = Gate::Open;
    int originFailures = 0;     // this origin's wrong codes at the current code
    Clock::duration retryIn{};  // BackingOff: until the fresh code opens
  };
  // Whether an attempt from origin may be checked now.
  Verdict admit(std::string_view origin, Clock::time_point now) const;

  struct Failure {
    int originFailures = 0;  // this one included
    int remaining = 0;       // this origin's tries left at the current code
    bool codeReplaced = false;
    Clock::duration backoff{};
  };
  // Counts a wrong code. When it uses up the code's tries, the caller draws
  // a fresh code (codeReplaced), which opens after `backoff`.
  Failure fail(std::string_view origin, Clock::time_point now);

  // A right code: that origin starts afresh.
  void succeed(std::string_view origin);

  // The desk may show the code to this origin now.
  bool codeShowable(std::string_view origin, Clock::time_point now) const {
    return admit(origin, now).gate == Gate::Open;
  }

  std::size_t originsKept() const { return perOrigin_.size(); }

 private:
  std::map<std::string, int, std::less<>> perOrigin_;
  int codeFailures_ = 0;
  int replacements_ = 0;
  Clock::time_point opensAt_{};
};

}  // namespace zanto
