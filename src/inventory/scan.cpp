/*
 * Finds key files on the given mounts and in the manual list, and keeps that list in a JSON file.
 * candidates() gathers distinct paths, considerFile() checks each and gives nothing for a reject,
 * and the accepted keys are sorted and passed to observeKeyChanges() before they are returned.
 * findPortableKey() runs a whole scan too, so a lookup can also log and notify changes.
 */
#include "inventory/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/durable_file.h"
#include "core/pairing_record.h"
#include "core/parallel.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/util.h"
#include "inventory/observer.h"
#include "inventory/secure_store.h"
#include "media/drives.h"

namespace zanto {
namespace {

struct Candidate {
  std::string path;  // trimmed and cleaned
  std::string driveID;
  std::string mount;
  bool manual = false;
};

// Regular entries of a directory (no directories, no symbolic links), in
// name order; nothing when it cannot be read. The directory itself must not
// be a symbolic link: a ".zanto" link on a stick pointing at the Mac's own
// disk would make a key there count as present on the medium.
std::vector<std::string> keyDirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  // On success the stream owns the descriptor and closedir() closes it; only a failure leaves it
  // to be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type. lstat() is used because stat() would follow a link
    // and hide it from the test below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(joinPath(dir, name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        type = DT_DIR;
      else if (S_ISLNK(st.st_mode))
        type = DT_LNK;
    }
    if (type == DT_DIR || type == DT_LNK) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string publicHash(const portablePayload& payload) {
  // A value that does not decode hashes whatever the decoder gave: such a key
  // can never be unlocked anyway.
  std::string spki = decodeB64u(payload.PublicKeySPKI).value_or(std::string());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  return hexUpper(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<foundKey> considerFile(const Candidate& c, const std::string& origin) {
  struct stat st {};
  // stat() follows links, so a manual path may be a symbolic link to a file, while links found in
  // a mount's directories were already left out.
  if (::stat(c.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string name = baseName(c.path);
  if (!safeKeyFilename(name)) return std::nullopt;
  auto parsed = parsePortableFile(c.path);
  // The name must agree with the UID inside the file, so a key file renamed to another UID is
  // ignored.
  if (!parsed || !keyFilenameMatchesUID(name, parsed->payload.KeyUID)) return std::nullopt;
  foundKey key;
  key.KeyUID = parsed->payload.KeyUID;
  key.Filename = name;
  key.DriveID = c.driveID;
  key.Mount = c.mount;
  key.Path = c.path;
  auto trust = trustedUnlock(origin, key.KeyUID);
  // A failed lookup counts as not trusted; the key is still listed.
  key.Trusted = trust && trust->found;
  // Only the answer is needed here, so the unlock bytes are wiped at once.
  if (trust) wipe(trust->bytes);
  key.OwnerHint = ownerHintFromFilename(name);
  key.PublicHash = publicHash(parsed->payload);
  key.Manual = c.manual;
  return key;
}

std::vector<Candidate> candidates(const std::vector<scanMount>& mounts) {
  std::vector<Candidate> list;
  for (const auto& volume : mounts) {
    for (const std::string& dir : {volume.Mount, joinPath(volume.Mount, ".zanto")}) {
      for (const auto& name : keyDirectoryEntries(dir))
        list.push_back({joinPath(dir, name), volume.DriveID, volume.Mount, false});
    }
  }
  // Added last, so a file also found on a mount keeps that mount's drive ID and stays manual =
  // false.
  for (const auto& path : manualKeyPaths()) list.push_back({path, "manual", dirName(path), true});
  // A path met again later is the same file: only its first sighting counts.
  std::set<std::string> seen;
  std::erase_if(list, [&](Candidate& c) {
    c.path = cleanPath(trimSpace(c.path));
    return !seen.insert(c.path).second;
  });
  return list;
}

// One wrong item refuses the whole list: ["a", null] is accepted, ["a", 3] is not. Nulls pass here
// and are skipped by readManualKeyPaths().
std::optional<OJson> decodeManualKeyList(std::string_view content) {
  auto doc = decodeWholeJSONValue(content);
  if (!doc || !doc->is_array()) return std::nullopt;
  for (const auto& item : *doc)
    if (!item.is_string() && !item.is_null()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::vector<foundKey> scanPortableKeys() {
  return scanPortableKeys(portableScanMounts());
}

std::vector<foundKey> scanPortableKeys(const std::vector<scanMount>& mounts) {
  const std::vector<Candidate> list = candidates(mounts);
  const std::string origin = pairedOrigin();
  // Each file costs a read and Keychain lookups; they do not depend on each
  // other, so they run side by side and are assembled in order.
  auto results = parallelMap<std::optional<foundKey>>(
      list.size(), [&](std::size_t i) { return considerFile(list[i], origin); });
  std::vector<foundKey> keys;
  for (auto& r : results)
    if (r) keys.push_back(std::move(*r));
  // Ordering by path within a UID makes the result independent of the mount order and puts copies
  // of one key side by side, lowest path first.
  std::sort(keys.begin(), keys.end(), [](const foundKey& a, const foundKey& b) {
    return a.KeyUID != b.KeyUID ? a.KeyUID < b.KeyUID : a.Path < b.Path;
  });
  observeKeyChanges(keys);
  return keys;
}

// The pointers lead into keys, which must outlive the map and stay unchanged. For a UID found
// twice the first entry wins, which after a scan is the one with the lowest path.
std::map<std::string, const foundKey*> indexByUID(const std::vector<foundKey>& keys) {
  std::map<std::string, const foundKey*> byUID;
  for (const auto& k : keys) byUID.emplace(k.KeyUID, &k);
  return byUID;
}

Result<FoundPortableKey> findPortableKey(std::string_view keyUID) {
  for (const auto& key : scanPortableKeys()) {
    if (key.KeyUID != keyUID) continue;
    // The scan keeps no payload, so the file is read again; if it has gone or changed since, the
    // parse error is returned.
    auto parsed = parsePortableFile(key.Path);
    if (!parsed) return fail(parsed.error());
    return FoundPortableKey{std::move(parsed->payload), key};
  }
  return fail("ZAVORIVA not present on removable media");
}

std::string manualKeysFile() {
  return statePath("manual_keys.json");
}

std::vector<std::string> manualKeyPaths() {
  return readManualKeyPaths().value_or(std::vector<std::string>{});
}

bool manualKeyListReadable(std::string_view content) {
  return decodeManualKeyList(content).has_value();
}

// Gives nullopt when the file cannot be read or is not a valid list, and an empty vector when it
// is valid but no entry remains.
std::optional<std::vector<std::string>> readManualKeyPaths() {
  auto raw = readWholeFile(manualKeysFile());
  if (!raw) return std::nullopt;
  auto doc = decodeManualKeyList(*raw);
  if (!doc) return std::nullopt;
  std::vector<std::string> paths;
  std::set<std::string> taken;
  for (const auto& item : *doc) {
    if (item.is_null()) continue;
    std::string_view trimmed = trimSpace(item.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    std::string path = cleanPath(trimmed);
    struct stat st {};
    // A path that does not exist at the moment, such as one on an unplugged stick, is left out of
    // the result.
    if (taken.contains(path) || ::stat(path.c_str(), &st) != 0) continue;
    taken.insert(path);
    paths.push_back(std::move(path));
  }
  return paths;
}

Status addManualKeyPath(std::string_view rawPath) {
  std::string_view trimmed = trimSpace(rawPath);
  if (trimmed.empty()) return fail("fichier ZANTO KEY vide");
  const std::string path = cleanPath(trimmed);
  // Parsed before anything is stored, so a file that is not a readable key never enters the list.
  if (auto parsed = parsePortableFile(path); !parsed) return fail(parsed.error());
  std::vector<std::string> list = manualKeyPaths();
  // Letter case is ignored: with /Volumes/A/k listed, adding /volumes/a/k succeeds without
  // writing.
  for (const auto& entry : list)
    if (equalFold(entry, path)) return {};
  list.push_back(path);
  std::sort(list.begin(), list.end());
  // The state directory must exist before the list can be written into it.
  if (auto ok = ensureStateRoot(); !ok) return ok;
  OJson doc = OJson::array();
  for (const auto& p : list) doc.push_back(p);
  return writeFileDurably(manualKeysFile(), encodeJSONIndented(doc), 0600);
}

}  // namespace zanto
