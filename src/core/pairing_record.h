#pragma once
// The browser pairing record: the paired origin and its browser token, the
// code (drawn at start, and again after too many wrong ones) and the wrong
// codes counted. Process-wide, under its own
// reader/writer lock, held only to copy or assign. The HTTP layer's CORS,
// the key scan's trust lookups and the bridge read it; the pairing routes
// and the bridge write it.
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/pairing_attempts.h"

namespace zanto {

struct pairingState {
  std::shared_mutex lock;
  std::string pairedOrigin;
  std::string browserToken;
  std::string pairingCode;
  PairingAttempts attempts;
};

pairingState& pairingRecord();

struct PairingCredentials {
  std::string pairedOrigin;
  std::string browserToken;
};

// Read under the record's read lock.
std::string pairedOrigin();
PairingCredentials pairingCredentials();
// True when origin is the paired origin (never when none is paired).
bool isPairedOrigin(std::string_view origin);

// The server bridge settles the paired origin on the server's own origin;
// the token and the file are left as they are.
void setPairedOrigin(std::string origin);

}  // namespace zanto
