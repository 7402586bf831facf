#pragma once
// Which portable keys are present right now: a fresh look at the mounted
// external volumes and at the key files added by hand, on every call.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "inventory/found_key.h"
#include "media/drives.h"
#include "portable_key/key_file.h"

namespace zanto {

// Why a mounted volume holds no key that the scan accepts.
enum class NoKeyReason {
  NoKeyFile,        // nothing named like a key file in its key directories
  NameNotAccepted,  // a key file whose name the naming rule refuses
  Unreadable,       // a key file, or a key directory, that cannot be read
};
std::string_view noKeyReasonName(NoKeyReason reason);

// A volume without an accepted key file, as the desk user is told of it.
struct mediumWithoutKey {
  std::string DriveID;
  std::string Mount;
  NoKeyReason Reason = NoKeyReason::NoKeyFile;
  std::vector<std::string> Files;  // the files concerned, relative to Mount
};

struct PortableInventory {
  std::vector<foundKey> keys;
  std::vector<mediumWithoutKey> mediaWithoutKeys;  // in the volumes' order
};

// Sorted by key UID, then path; never fails. Ends in the change observer.
std::vector<foundKey> scanPortableKeys();
// The same scan, with the volumes it found no accepted key on.
PortableInventory scanPortableInventory();
// The same over mounts already found (the drives port's scanMounts), plus the
// manual list.
std::vector<foundKey> scanPortableKeys(const std::vector<scanMount>& mounts);
PortableInventory scanPortableInventory(const std::vector<scanMount>& mounts);

// The keys of a scan by UID; of several sharing one, the first in scan order.
std::map<std::string, const foundKey*> indexByUID(const std::vector<foundKey>& keys);

struct FoundPortableKey {
  portablePayload Payload;
  foundKey Key;
};

// The first key of a fresh scan with exactly this UID, its file read again.
Result<FoundPortableKey> findPortableKey(std::string_view keyUID);

std::string manualKeysFile();
std::vector<std::string> manualKeyPaths();
// The same list, or nothing when the file cannot be read or is not a JSON
// array of texts.
std::optional<std::vector<std::string>> readManualKeyPaths();
// Whether the file's content is a JSON array of texts (nulls passed over).
bool manualKeyListReadable(std::string_view content);
Status addManualKeyPath(std::string_view path);

}  // namespace zanto
