#include "core/pairing_attempts.h"

#include <algorithm>

namespace zanto {

PairingAttempts::Verdict PairingAttempts::admit(std::string_view origin,
                                                Clock::time_point now) const {
  Verdict v;
  if (now < opensAt_) {
    v.gate = Gate::BackingOff;
    v.retryIn = opensAt_ - now;
    return v;
  }
  if (auto it = perOrigin_.find(origin); it != perOrigin_.end()) v.originFailures = it->second;
  if (v.originFailures >= kPerOrigin) v.gate = Gate::OriginLocked;
  return v;
}

PairingAttempts::Failure PairingAttempts::fail(std::string_view origin, Clock::time_point now) {
  Failure f;
  auto it = perOrigin_.find(origin);
  if (it == perOrigin_.end()) it = perOrigin_.emplace(std::string(origin), 0).first;
  f.originFailures = ++it->second;
  f.remaining = std::max(0, kPerOrigin - f.originFailures);
  if (++codeFailures_ < kPerCode) return f;
  // The code has had its tries: a fresh one, after a longer wait each time.
  const int doublings = std::min(replacements_, kMaxDoublings);
  f.codeReplaced = true;
  f.backoff = kFirstBackoff * (std::int64_t{1} << doublings);
  ++replacements_;
  opensAt_ = now + f.backoff;
  codeFailures_ = 0;
  perOrigin_.clear();
  return f;
}

void PairingAttempts::succeed(std::string_view origin) {
  if (auto it = perOrigin_.find(origin); it != perOrigin_.end()) perOrigin_.erase(it);
}

}  // namespace zanto
