#pragma once
// Where the server is and who this device is: "server.json", the order in
// which the origin is resolved, and the Keychain items of the device token
// and the device secret.
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge_state.h"
#include "core/error.h"

namespace zanto {

inline constexpr std::string_view kRemoteConfigFileName = "server.json";
inline constexpr std::string_view kDeviceUIDPrefix = "ZTVL-";
inline constexpr std::size_t kMinDeviceSecretLength = 40;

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

Status saveRemoteConfig(std::string_view serverURL, std::string_view deviceUID);

// Forgets the device token: its Keychain item and the bridge's copy.
void clearRemotePairing(std::string_view serverURL, std::string_view deviceUID);

// Keychain item names; both depend on the exact origin text.
std::string remoteTokenName(std::string_view serverURL, std::string_view deviceUID);
std::string remoteDeviceSecretName(std::string_view serverURL, std::string_view deviceUID);

struct DeviceSecret {
  std::string secret;
  bool existed = false;
};

// The device secret kept in the Keychain, made and stored when absent or
// shorter than 40 bytes.
Result<DeviceSecret> remoteDeviceSecret(std::string_view serverURL, std::string_view deviceUID);

}  // namespace zanto
