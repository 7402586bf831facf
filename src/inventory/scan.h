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

// Sorted by key UID, then path; never fails. Ends in the change observer.
std::vector<foundKey> scanPortableKeys();
// The same over mounts already found (portableScanMounts), plus the manual
// list.
std::vector<foundKey> scanPortableKeys(const std::vector<scanMount>& mounts);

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
