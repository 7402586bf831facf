#pragma once
// The browser pairing: one paired origin and its browser token, the 6-digit
// code drawn at start, the lock-out counter and "pairing.json".
#include <string>
#include <utility>

#include "agent/error.h"
#include "agent/http_server.h"

namespace zanto {

inline constexpr int kMaxPairingAttempts = 5;

struct PairingCredentials {
  std::string pairedOrigin;
  std::string browserToken;
};

// Read under the record's read lock.
std::string pairedOrigin();
PairingCredentials pairingCredentials();

// The server bridge settles the paired origin on the server's own origin;
// the token and the file are left as they are.
void setPairedOrigin(std::string origin);

// Draws the pairing code; called once at start, before serving.
void drawPairingCode();
void loadPersistentPairing();
Status savePersistentPairing();
std::string pairingPath();

void handleStatus(http::ResponseWriter& w, const http::Request& r);
void handlePair(http::ResponseWriter& w, const http::Request& r);
void handleRestore(http::ResponseWriter& w, const http::Request& r);

// For tests: back to a fresh start (no pairing, no code, no failures).
void resetPairingForTest(std::string code);

}  // namespace zanto
