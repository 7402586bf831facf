#pragma once
// The browser pairing: one paired origin and its browser token, the 6-digit
// code, the wrong codes counted per origin and per code, and "pairing.json".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/pairing_record.h"
#include "http/http_server.h"

namespace zanto {

// Draws the pairing code; called once at start, before serving.
void drawPairingCode();
void loadPersistentPairing();
// Writes the pairing in memory to "pairing.json"; whether the file now holds
// it is pairingPersisted().
Status savePersistentPairing();
// False while the current pairing is not on disk (its write failed).
bool pairingPersisted();
// A pairing whose write failed is written again by a task of its own, every
// kPairingSaveRetry, until a write succeeds (a new pairing that saves itself
// ends it too). One round: true when nothing is left to write.
inline constexpr std::chrono::seconds kPairingSaveRetry{5};
bool retryPairingSave();
std::string pairingPath();
// "pairing.json" as stored: its two texts, or nothing when it does not
// decode (an origin or token that is refused still decodes).
std::optional<PairingCredentials> parsePersistedPairing(std::string_view content);
bool pairingRecordReadable(std::string_view content);

void handleStatus(http::ResponseWriter& w, const http::Request& r);
void handlePair(http::ResponseWriter& w, const http::Request& r);
void handleRestore(http::ResponseWriter& w, const http::Request& r);

// Which desk notices of the pairing code are shown: one a minute per
// origin, and across all origins a burst of kBurst, then one per kRefill, so
// a site with many subdomains cannot flood the desk.
class CodeNoticeLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kBurst = 5;
  static constexpr auto kRefill = std::chrono::seconds(10);
  static constexpr auto kPerOrigin = std::chrono::minutes(1);

  bool claim(std::string_view origin, Clock::time_point now);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> shown_;
  std::int64_t tokens_ = kBurst;
  Clock::time_point refilled_{};
};

// For tests: back to a fresh start (no pairing, no code, no failures).
void resetPairingForTest(std::string code);

}  // namespace zanto
