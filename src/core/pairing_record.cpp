/*
 * Readers take the record's lock shared and return copies, so what they return stays valid after a
 * later write.
 */
#include "core/pairing_record.h"

#include <mutex>

namespace zanto {

pairingState& pairingRecord() {
  static pairingState s;
  return s;
}

std::string pairedOrigin() {
  auto& s = pairingRecord();
  std::shared_lock guard(s.lock);
  return s.pairedOrigin;
}

bool isPairedOrigin(std::string_view origin) {
  auto& s = pairingRecord();
  std::shared_lock guard(s.lock);
  return !s.pairedOrigin.empty() && origin == s.pairedOrigin;
}

// Both fields are copied under one lock, so a write cannot fall between reading the origin and its
// token.
PairingCredentials pairingCredentials() {
  auto& s = pairingRecord();
  std::shared_lock guard(s.lock);
  return {s.pairedOrigin, s.browserToken};
}

void setPairedOrigin(std::string origin) {
  auto& s = pairingRecord();
  std::unique_lock guard(s.lock);
  s.pairedOrigin = std::move(origin);
}

}  // namespace zanto
