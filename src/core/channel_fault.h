#pragma once
// What kind of failure keeps the server channel down, told apart where it
// happens (the transport's error code, the HTTP status, the bridge's own
// rules) and never from an error's words: the page says what failed and what
// happens next while the message itself travels unchanged.
#include <string_view>

namespace zanto {

enum class ChannelFault {
  None,
  Unreachable,       // no connection, or one that broke
  Timeout,           // no answer in time
  HostNotFound,      // the server's name does not resolve
  Certificate,       // its certificate was not accepted
  SecureConnection,  // the TLS handshake failed for another reason
  Proxy,             // the proxy could not be reached or refused the tunnel
  ServerError,       // HTTP 5xx
  Refused,           // any other failed status, or `ok` false
  UnreadableReply,   // a 2xx reply that cannot be read
  TokenRejected,     // the device token was refused: recovery follows
  ManualOffline,
  AddressChanged,  // another server chosen by hand: pairing follows
  Migration,       // the server's published address is being adopted
};

// Where pairing stands, for the page to tell the user what to do.
enum class PairingStep {
  Unknown,        // paired, or no pairing run has ended yet
  AutoPairing,    // a bootstrap record is being used, retried until it works
  Required,       // the last run found no way to pair: the user must act
  NotConfigured,  // no usable server address
};

// The names the dashboard state carries; "" for None and Unknown.
std::string_view channelFaultName(ChannelFault fault);
std::string_view pairingStepName(PairingStep step);

}  // namespace zanto
