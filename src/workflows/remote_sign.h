#pragma once
// A login challenge signed for the server with a present key that the
// server accepts: a trusted key signs at once; an untrusted one, when the
// command allows it, after its PIN has been typed once at the desk, which
// trusts it on this Mac.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace zanto {

struct RemoteSignResult {
  std::string KeyUID;
  std::string Signature;  // base64url of the 64-byte r || s signature
  bool Trusted = true;
  bool PinPrompted = false;  // the PIN was asked in this call
};

// {"key_uid", "pin_prompted", "signature", "trusted"}, members sorted.
OJson toJson(const RemoteSignResult& result);

// The "sign" command: accepted key UIDs, the challenge, and whether a PIN
// may be asked. Keys are tried in the scan's order. Failures: "demande de
// signature invalide", "aucune ZAVORIVA approuvee compatible n'est
// presente", and those of the PIN dialog, the derivation, the trust store
// and the signature.
Result<RemoteSignResult> signPortableRemote(const std::vector<std::string>& acceptedKeys,
                                            std::string_view message, bool allowPrompt);

}  // namespace zanto
