#include "bridge/remote_config.h"

#include <algorithm>
#include <mutex>

#include "bridge/pairing_requests.h"
#include "browser_api/pairing.h"
#include "core/durable_file.h"
#include "core/json.h"
#include "core/origin.h"
#include "core/secret.h"
#include "core/start_options.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/util.h"
#include "inventory/secure_store.h"
#include "portable_key/sha256.h"
#include "settings/server_url.h"
#include "settings/settings_file.h"
#include "settings/user_settings.h"

#ifndef ZANTO_DEFAULT_SERVER_URL
#define ZANTO_DEFAULT_SERVER_URL "https://zanto.veltra.example"
#endif

namespace zanto {
namespace {

// The hash covers the domain, the origin, a bar and the device id, while the prefix stays
// readable. One changed character in the origin, such as a trailing slash, gives an unrelated
// name.
std::string itemName(std::string_view prefix, std::string_view domain, std::string_view origin,
                     std::string_view uid) {
  std::string text;
  text.append(domain).append(origin).append("|").append(uid);
  return std::string(prefix) + hexLower(sha256::digest(text));
}

}  // namespace

std::string_view defaultServerURL() {
  return ZANTO_DEFAULT_SERVER_URL;
}

std::string remoteConfigPath() {
  return statePath(kRemoteConfigFileName);
}

namespace {

constexpr std::string_view kFormerSpellingsMember = "former_server_urls";
constexpr std::size_t kMaxFormerSpellings = 8;

std::vector<std::string> storedFormerSpellings(const OJson& doc) {
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  auto it = doc.find(kFormerSpellingsMember);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A missing or undecodable file gives a null value, so callers must test for an object before
// looking up members.
OJson storedRemoteDocument() {
  auto text = readWholeFile(remoteConfigPath());
  if (!text) return OJson();
  auto doc = decodeWholeJSONValue(*text);
  return doc ? std::move(*doc) : OJson();
}

void addSpelling(std::vector<std::string>& list, std::string spelling) {
  // A spelling that is already canonical is dropped, because the normal item names cover it. The
  // rest keep their order of arrival, without duplicates.
  if (spelling.empty() || canonicalOrigin(spelling) == spelling) return;
  if (std::find(list.begin(), list.end(), spelling) == list.end())
    list.push_back(std::move(spelling));
}

// A failed lookup counts as unusable, just like a missing or too short item.
bool usableItem(const Result<StoreLookup>& item, std::size_t minimum) {
  return item && item->found && item->bytes.size() >= minimum;
}

}  // namespace

std::optional<remoteConfig> parseRemoteConfig(std::string_view json) {
  auto decoded = decodeWholeJSONValue(json);
  if (!decoded) return std::nullopt;
  MemberReader in(*decoded);
  remoteConfig c;
  c.ServerURL = in.text("server_url");
  c.DeviceUID = in.text("device_uid");
  if (!in.ok()) return std::nullopt;
  return c;
}

bool remoteConfigReadable(std::string_view json) {
  return parseRemoteConfig(json).has_value();
}

std::string newDeviceUID() {
  return std::string(kDeviceUIDPrefix) + randomToken().substr(0, 32);
}

remoteConfig loadRemoteConfig() {
  remoteConfig c;
  if (auto text = readWholeFile(remoteConfigPath())) {
    if (auto stored = parseRemoteConfig(*text)) c = std::move(*stored);
  }
  // Later sources override earlier ones: the user settings replace the file's address, and a valid
  // start option replaces both. The paired origin and then the built-in default only fill an
  // address that is still empty.
  if (userSettings s = loadUserServerSettings(); !s.ServerURL.empty()) c.ServerURL = s.ServerURL;
  if (auto option = normalizeServerURL(options().server)) c.ServerURL = std::move(*option);
  if (c.ServerURL.empty()) {
    if (auto paired = normalizeServerURL(pairedOrigin())) c.ServerURL = std::move(*paired);
  }
  if (c.ServerURL.empty()) c.ServerURL = std::string(defaultServerURL());
  // The new id is not written here; it lasts only if the caller passes it to saveRemoteConfig.
  if (c.DeviceUID.empty()) c.DeviceUID = newDeviceUID();
  return c;
}

Status saveRemoteConfig(std::string_view serverURL, std::string_view deviceUID,
                        const std::vector<std::string>& formerSpellings) {
  if (auto made = ensureStateRoot(); !made) return made;
  std::vector<std::string> formers;
  // The stored spellings are read before the file is replaced, since the new document is built
  // from nothing and would lose them.
  for (auto& spelling : storedFormerSpellings(storedRemoteDocument()))
    addSpelling(formers, std::move(spelling));
  for (const auto& spelling : formerSpellings) addSpelling(formers, spelling);
  // New spellings stand at the end, so the oldest go first: 7 stored and 3 new ones make 10, and
  // the first 2 are erased.
  if (formers.size() > kMaxFormerSpellings)
    formers.erase(formers.begin(), formers.end() - kMaxFormerSpellings);
  OJson doc = OJson::object();
  doc["server_url"] = std::string(serverURL);
  doc["device_uid"] = std::string(deviceUID);
  // Only where an earlier version left items under another spelling, so
  // that they are still found once the origin is written canonically.
  if (!formers.empty()) doc[kFormerSpellingsMember] = formers;
  return writeFileDurably(remoteConfigPath(), encodeJSONIndented(doc), 0600);
}

std::vector<std::string> formerOriginSpellings() {
  std::vector<std::string> out;
  const OJson stored = storedRemoteDocument();
  if (stored.is_object()) {
    // The stored address may itself be in an old spelling, the one its items were named after.
    if (auto it = stored.find("server_url"); it != stored.end() && it->is_string())
      addSpelling(out, it->get<std::string>());
    for (auto& spelling : storedFormerSpellings(stored)) addSpelling(out, std::move(spelling));
  }
  if (auto text = readWholeFile(userSettingsPath())) addSpelling(out, serverURLAsWritten(*text));
  if (auto option = serverOriginAsWritten(options().server)) addSpelling(out, std::move(*option));
  return out;
}

void registerFormerOriginSpellings() {
  setFormerOriginSpellings(formerOriginSpellings());
}

namespace {

// Digests of the tokens forgotten in this process, the last few: a store
// that could not delete one (locked, full) must not have it used again.
std::mutex forgottenMutex;
std::vector<std::string> forgottenDigests;

std::string tokenDigest(std::string_view token) {
  return hexLower(sha256::digest(token));
}

}  // namespace

bool forgottenDeviceToken(std::string_view token) {
  const std::string digest = tokenDigest(token);
  std::lock_guard lock(forgottenMutex);
  return std::find(forgottenDigests.begin(), forgottenDigests.end(), digest) !=
         forgottenDigests.end();
}

void clearRemotePairing(std::string_view serverURL, std::string_view deviceUID) {
  std::string held;
  readBridge([&](const bridgeState& s) {
    if (s.config.ServerURL == serverURL && s.config.DeviceUID == deviceUID) held = s.token;
  });
  if (!held.empty()) {
    std::string digest = tokenDigest(held);
    wipe(held);
    std::lock_guard lock(forgottenMutex);
    if (forgottenDigests.size() >= 8) forgottenDigests.erase(forgottenDigests.begin());
    forgottenDigests.push_back(std::move(digest));
  }
  secureStoreDelete(remoteTokenName(serverURL, deviceUID));
  updateBridge([](bridgeState& s) {
    s.token.clear();
    s.connected = false;
    s.paired = false;
    s.lastSuccessAt = {};
    s.failures = 0;
  });
}

DeviceItemNames deviceItemNamesAsWritten(std::string_view spelling, std::string_view deviceUID) {
  const std::string of = std::string(deviceUID) + " pour " + std::string(spelling);
  return {itemName("server-token-", "ZANTO-VL-SERVER-TOKEN-V1|", spelling, deviceUID),
          itemName("device-secret-", "ZANTO-VL-DEVICE-SECRET-V1|", spelling, deviceUID),
          "ZANTO Sorvane — jeton de l'appareil " + of,
          "ZANTO Sorvane — secret de l'appareil " + of};
}

DeviceItemNames deviceItemNames(std::string_view serverURL, std::string_view deviceUID) {
  return deviceItemNamesAsWritten(canonicalOrigin(serverURL), deviceUID);
}

std::string remoteTokenName(std::string_view serverURL, std::string_view deviceUID) {
  return deviceItemNames(serverURL, deviceUID).token;
}

std::string remoteDeviceSecretName(std::string_view serverURL, std::string_view deviceUID) {
  return deviceItemNames(serverURL, deviceUID).secret;
}

Status carryDevicePairing(const DeviceItemNames& from, const DeviceItemNames& to,
                          std::string_view token) {
  auto oldSecret = secureStoreGet(from.secret);
  if (!oldSecret) return fail(oldSecret.error());
  const Secret deviceSecret(std::move(oldSecret->bytes));
  if (auto stored = secureStorePut(to.token, token, to.tokenLabel); !stored) return stored;
  if (oldSecret->found && !deviceSecret.empty()) {
    if (auto stored = secureStorePut(to.secret, deviceSecret.view(), to.secretLabel); !stored)
      return stored;
  }
  return {};
}

std::string adoptFormerSpellings(std::string_view serverURL, std::string_view deviceUID,
                                 const std::vector<std::string>& spellings) {
  const DeviceItemNames canonical = deviceItemNames(serverURL, deviceUID);
  if (spellings.empty()) return {};
  // Nothing is carried over the canonical items while the store cannot say
  // what it holds: a read that failed is no absent item.
  const auto unanswered = [](const Result<StoreLookup>& item) {
    return !item && item.error().kind == ErrorKind::Unavailable;
  };
  auto canonicalToken = secureStoreGet(canonical.token);
  if (unanswered(canonicalToken) || usableItem(canonicalToken, kMinDeviceTokenLength)) return {};
  for (const auto& spelling : spellings) {
    const DeviceItemNames former = deviceItemNamesAsWritten(spelling, deviceUID);
    auto token = secureStoreGet(former.token);
    if (unanswered(token)) return {};
    if (!usableItem(token, kMinDeviceTokenLength)) continue;
    const Secret kept(std::move(token->bytes));
    if (carryDevicePairing(former, canonical, kept.view())) return spelling;
  }
  auto canonicalSecret = secureStoreGet(canonical.secret);
  if (unanswered(canonicalSecret) || usableItem(canonicalSecret, kMinDeviceSecretLength)) return {};
  for (const auto& spelling : spellings) {
    auto secret = secureStoreGet(deviceItemNamesAsWritten(spelling, deviceUID).secret);
    if (unanswered(secret)) return {};
    if (!usableItem(secret, kMinDeviceSecretLength)) continue;
    const Secret kept(std::move(secret->bytes));
    if (secureStorePut(canonical.secret, kept.view(), canonical.secretLabel)) return spelling;
  }
  return {};
}

Result<DeviceSecret> remoteDeviceSecret(std::string_view serverURL, std::string_view deviceUID) {
  const DeviceItemNames names = deviceItemNames(serverURL, deviceUID);
  const std::string& name = names.secret;
  auto stored = secureStoreGet(name);
  if (!stored) return fail(stored.error());
  if (stored->found && stored->bytes.size() >= kMinDeviceSecretLength) {
    if (!visibleASCII(stored->bytes)) {
      wipe(stored->bytes);
      return fail(std::string(kUnsafeDeviceSecret));
    }
    return DeviceSecret{std::move(stored->bytes), true};
  }
  wipe(stored->bytes);
  DeviceSecret made{randomToken(), false};
  if (auto put = secureStorePut(name, made.secret, names.secretLabel); !put) {
    wipe(made.secret);
    return fail(put.error());
  }
  return made;
}

}  // namespace zanto
