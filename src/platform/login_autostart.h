#pragma once
// Port: starting the agent at login.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace zanto {

// Whether autostart is on and in which form, beside the outcome. A failure
// always comes with enabled false and the plain method text.
struct AutoStartResult {
  bool enabled = false;
  std::string method;
  Status outcome;
  bool ok() const { return outcome.has_value(); }
};

// {"enabled", "method"}, the members in sorted order.
OJson toJson(const AutoStartResult& result);

namespace platform {

class LoginAutostart {
 public:
  virtual ~LoginAutostart() = default;
  // Reports the state; takes over a predecessor's entry or brings an older
  // form up to date on the way (the migration).
  virtual AutoStartResult status() = 0;
  // Enabling takes effect at the next login; disabling at once.
  virtual AutoStartResult set(bool enable) = 0;
};

}  // namespace platform
}  // namespace zanto
