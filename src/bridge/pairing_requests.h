#pragma once
// The three requests that give this device its token: "pair" (with a
// bootstrap token or a console code), "recover" (with the device secret the
// server already knows) and "register_secret" (teaching the server the
// secret once a token is held).
#include <chrono>
#include <string>
#include <string_view>

#include "core/channel_fault.h"
#include "core/error.h"
#include "core/json.h"

namespace zanto {

inline constexpr std::chrono::seconds kPairTimeout{15};
inline constexpr std::chrono::seconds kRegisterSecretTimeout{12};

inline constexpr std::string_view kBadPairToken = "jeton d'appairage serveur invalide";
inline constexpr std::string_view kBadRecoverToken = "jeton de recuperation ZANTO Sorvane invalide";
// Tokens, secrets and device ids travel in headers and item names: anything
// but visible ASCII in them is refused.
inline constexpr std::string_view kUnsafePairToken =
    "jeton d'appairage serveur refuse : caracteres non autorises";
inline constexpr std::string_view kUnsafeRecoverToken =
    "jeton de recuperation ZANTO Sorvane refuse : caracteres non autorises";
inline constexpr std::string_view kUnsafeDeviceSecret =
    "secret appareil refuse : caracteres non autorises";
inline constexpr std::string_view kUnsafeDeviceUID =
    "identifiant de poste refuse : caracteres non autorises";

// The computer's host name, asked of the system on every call; empty when it
// gives none.
std::string deviceHostName();

// The request bodies (maps: sent with their members in sorted order).
OJson pairRequest(std::string_view deviceUID, std::string_view code,
                  std::string_view bootstrapToken, std::string_view deviceSecret);
OJson recoverRequest(std::string_view deviceUID, std::string_view deviceSecret);

// Pairs the device; the new token is stored in the Keychain before it is
// returned. On a failure of the exchange, fault (when given) says its kind.
Result<std::string> remotePair(std::string_view origin, std::string_view deviceUID,
                               std::string_view code, std::string_view bootstrapToken,
                               std::string_view deviceSecret, ChannelFault* fault = nullptr);

// Recovers a token with the device secret; stored like remotePair's.
Result<std::string> remoteRecover(std::string_view origin, std::string_view deviceUID,
                                  std::string_view deviceSecret, ChannelFault* fault = nullptr);

// Succeeds at once, sending nothing, when the token or the secret is empty.
Status remoteRegisterDeviceSecret(std::string_view origin, std::string_view deviceUID,
                                  std::string_view token, std::string_view deviceSecret);

}  // namespace zanto
