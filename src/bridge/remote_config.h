#pragma once
// Where the server is and who this device is: "server.json", the order in
// which the origin is resolved, and the Keychain items of the device token
// and the device secret.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge_state.h"
#include "core/error.h"

namespace zanto {

inline constexpr std::string_view kRemoteConfigFileName = "server.json";
inline constexpr std::string_view kDeviceUIDPrefix = "ZTVL-";
inline constexpr std::size_t kMinDeviceSecretLength = 40;
inline constexpr std::size_t kMinDeviceTokenLength = 32;

// The origin used when nothing else names one, fixed at build time.
std::string_view defaultServerURL();

std::string remoteConfigPath();

// "server.json" as a record; nothing when it is not a JSON object of strings.
std::optional<remoteConfig> parseRemoteConfig(std::string_view json);
bool remoteConfigReadable(std::string_view json);

// server.json, then the settings' origin, then a valid -server option, then
// (when still empty) the browser pairing's origin, then the build default.
// A missing uid is made anew and not saved. Never fails.
remoteConfig loadRemoteConfig();

// "ZTVL-" and 32 lower-case hexadecimal digits.
std::string newDeviceUID();

// Writes server.json. The former spellings it already keeps stay, and
// those given join them.
Status saveRemoteConfig(std::string_view serverURL, std::string_view deviceUID,
                        const std::vector<std::string>& formerSpellings = {});

// Spellings of server origins on record that differ from their canonical
// one, as earlier versions wrote them and named their Keychain items after
// them: server.json's origin and the former spellings it keeps, the
// settings file's origin and the -server option.
std::vector<std::string> formerOriginSpellings();

// Hands formerOriginSpellings to the trust lookups.
void registerFormerOriginSpellings();

// Forgets the device token: its Keychain item and the bridge's copy. The
// token is remembered as forgotten for the life of the process, in case the
// store could not delete it.
void clearRemotePairing(std::string_view serverURL, std::string_view deviceUID);
// Whether this token was forgotten (the server refused it) in this process.
bool forgottenDeviceToken(std::string_view token);

// Keychain item names, over the origin's canonical spelling.
std::string remoteTokenName(std::string_view serverURL, std::string_view deviceUID);
std::string remoteDeviceSecretName(std::string_view serverURL, std::string_view deviceUID);

struct DeviceItemNames {
  std::string token;
  std::string secret;
  // As the store shows them: "ZANTO Sorvane — jeton de l'appareil ZTVL-…
  // pour https://…", and "secret de l'appareil".
  std::string tokenLabel;
  std::string secretLabel;
};
DeviceItemNames deviceItemNames(std::string_view serverURL, std::string_view deviceUID);
// The names over an origin exactly as written (a former spelling).
DeviceItemNames deviceItemNamesAsWritten(std::string_view spelling, std::string_view deviceUID);

// A device's pairing carried to other item names, as it follows the server
// to a new origin: the token stored under the new token name and, when the
// old names hold a device secret, that secret under the new secret name.
// Stops at the first failure.
Status carryDevicePairing(const DeviceItemNames& from, const DeviceItemNames& to,
                          std::string_view token);

// Token and secret kept under a former spelling of the origin and not
// under its canonical names are carried over (carryDevicePairing); a
// secret alone when no spelling holds a token. Nothing moves while the
// store cannot answer. Returns the spelling whose items were taken, empty
// when none.
std::string adoptFormerSpellings(std::string_view serverURL, std::string_view deviceUID,
                                 const std::vector<std::string>& spellings);

struct DeviceSecret {
  std::string secret;
  bool existed = false;
};

// The device secret kept in the Keychain, made and stored when absent or
// shorter than 40 bytes. A read that fails is an error (of kind Unavailable
// when the store did not answer): the kept secret is never replaced then.
Result<DeviceSecret> remoteDeviceSecret(std::string_view serverURL, std::string_view deviceUID);

}  // namespace zanto
