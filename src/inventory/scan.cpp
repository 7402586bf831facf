#include "inventory/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "os/unique_fd.h"
#include "platform/ports.h"

namespace zanto {
namespace {

constexpr std::size_t kNoVolume = static_cast<std::size_t>(-1);
// Enough names to say what a stick holds; a page need not list thousands.
constexpr std::size_t kMostFilesNamed = 20;

struct Candidate {
  std::string path;  // trimmed and cleaned
  std::string driveID;
  std::string mount;
  bool manual = false;
  std::size_t volume = kNoVolume;  // index in the mounts, for a file found on one
  std::string relative;            // its name below the volume's root
};

struct DirectoryListing {
  std::vector<std::string> names;
  bool unreadable = false;  // there, but it could not be read
};

// Regular entries of a directory (no directories, no symbolic links), in
// name order. The directory itself must not be a symbolic link: a ".zanto"
// link on a stick pointing at the Mac's own disk would make a key there
// count as present on the medium. A directory that is not there, or is such
// a link, has no entries; one that is there and cannot be read says so.
DirectoryListing keyDirectoryEntries(const std::string& dir) {
  DirectoryListing listing;
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    listing.unreadable = errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
    return listing;
  }
  DIR* d = ::fdopendir(fd.get());
  if (!d) {
    listing.unreadable = true;
    return listing;
  }
  fd.release();  // closedir closes it
  std::vector<std::string>& names = listing.names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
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
  return listing;
}

std::string publicHash(const portablePayload& payload) {
  // A value that does not decode hashes whatever the decoder gave: such a key
  // can never be unlocked anyway.
  std::string spki = decodeB64u(payload.PublicKeySPKI).value_or(std::string());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  return hexUpper(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A name a person gave a key file: the extension of either naming rule, in
// any case. The Mac's "._" companions on a FAT stick are no key files.
bool namedLikeKeyFile(std::string_view name) {
  if (name.starts_with("._")) return false;
  const std::string lower = toLowerAscii(name);
  return lower.ends_with(".zanto") || lower.ends_with(".ztkey");
}

struct Considered {
  std::optional<foundKey> key;
  std::optional<NoKeyReason> refused;  // only for a file named like a key file
};

Considered considerFile(const Candidate& c, const std::string& origin) {
  const std::string name = baseName(c.path);
  const auto passed = [&](NoKeyReason why) {
    return Considered{std::nullopt, namedLikeKeyFile(name) ? std::optional(why) : std::nullopt};
  };
  struct stat st {};
  if (::stat(c.path.c_str(), &st) != 0) return passed(NoKeyReason::Unreadable);
  if (S_ISDIR(st.st_mode)) return {};
  if (!safeKeyFilename(name)) return passed(NoKeyReason::NameNotAccepted);
  auto parsed = parsePortableFile(c.path);
  if (!parsed) return passed(NoKeyReason::Unreadable);
  if (!keyFilenameMatchesUID(name, parsed->payload.KeyUID))
    return passed(NoKeyReason::NameNotAccepted);
  foundKey key;
  key.KeyUID = parsed->payload.KeyUID;
  key.Filename = name;
  key.DriveID = c.driveID;
  key.Mount = c.mount;
  key.Path = c.path;
  auto trust = trustedUnlock(origin, key.KeyUID);
  key.Trusted = trust && trust->found;
  if (trust) wipe(trust->bytes);
  key.OwnerHint = ownerHintFromFilename(name);
  key.PublicHash = publicHash(parsed->payload);
  key.Manual = c.manual;
  return {std::move(key), std::nullopt};
}

struct CandidateList {
  std::vector<Candidate> files;
  std::vector<std::vector<std::string>> unreadableDirs;  // per volume, relative
};

CandidateList candidates(const std::vector<scanMount>& mounts) {
  CandidateList out;
  std::vector<Candidate>& list = out.files;
  out.unreadableDirs.resize(mounts.size());
  for (std::size_t v = 0; v < mounts.size(); ++v) {
    const scanMount& volume = mounts[v];
    for (const std::string& below : {std::string(), std::string(".zanto")}) {
      const std::string dir = below.empty() ? volume.Mount : joinPath(volume.Mount, below);
      DirectoryListing listing = keyDirectoryEntries(dir);
      if (listing.unreadable) out.unreadableDirs[v].push_back(below.empty() ? "." : below);
      for (const auto& name : listing.names)
        list.push_back({joinPath(dir, name), volume.DriveID, volume.Mount, false, v,
                        below.empty() ? name : below + "/" + name});
    }
  }
  for (const auto& path : manualKeyPaths())
    list.push_back({path, "manual", dirName(path), true, kNoVolume, {}});
  // A path met again later is the same file: only its first sighting counts.
  std::set<std::string> seen;
  std::erase_if(list, [&](Candidate& c) {
    c.path = cleanPath(trimSpace(c.path));
    return !seen.insert(c.path).second;
  });
  return out;
}

// The volumes where no file was accepted, each with the most telling reason
// and the files it concerns.
std::vector<mediumWithoutKey> mediaWithoutKeys(const std::vector<scanMount>& mounts,
                                               const CandidateList& list,
                                               const std::vector<Considered>& results) {
  std::vector<bool> holdsKey(mounts.size(), false);
  std::vector<std::vector<std::string>> misnamed(mounts.size()), unreadable(mounts.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Candidate& c = list.files[i];
    if (c.volume == kNoVolume) continue;
    if (results[i].key) holdsKey[c.volume] = true;
    if (!results[i].refused) continue;
    auto& files = *results[i].refused == NoKeyReason::NameNotAccepted ? misnamed : unreadable;
    files[c.volume].push_back(c.relative);
  }
  std::vector<mediumWithoutKey> out;
  for (std::size_t v = 0; v < mounts.size(); ++v) {
    if (holdsKey[v]) continue;
    mediumWithoutKey m{mounts[v].DriveID, mounts[v].Mount, NoKeyReason::NoKeyFile, {}};
    if (!misnamed[v].empty()) {
      m.Reason = NoKeyReason::NameNotAccepted;
      m.Files = std::move(misnamed[v]);
    } else if (!unreadable[v].empty() || !list.unreadableDirs[v].empty()) {
      m.Reason = NoKeyReason::Unreadable;
      m.Files = list.unreadableDirs[v];
      m.Files.insert(m.Files.end(), unreadable[v].begin(), unreadable[v].end());
    }
    if (m.Files.size() > kMostFilesNamed) m.Files.resize(kMostFilesNamed);
    out.push_back(std::move(m));
  }
  return out;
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

std::string_view noKeyReasonName(NoKeyReason reason) {
  switch (reason) {
    case NoKeyReason::NameNotAccepted:
      return "name_not_accepted";
    case NoKeyReason::Unreadable:
      return "unreadable";
    case NoKeyReason::NoKeyFile:
      break;
  }
  return "no_key_file";
}

std::vector<foundKey> scanPortableKeys() {
  return scanPortableInventory(platform::drives().scanMounts(nullptr)).keys;
}

std::vector<foundKey> scanPortableKeys(const std::vector<scanMount>& mounts) {
  return scanPortableInventory(mounts).keys;
}

PortableInventory scanPortableInventory() {
  return scanPortableInventory(platform::drives().scanMounts(nullptr));
}

PortableInventory scanPortableInventory(const std::vector<scanMount>& mounts) {
  const CandidateList list = candidates(mounts);
  const std::string origin = pairedOrigin();
  // Each file costs a read and Keychain lookups; they do not depend on each
  // other, so they run side by side and are assembled in order.
  auto results = parallelMap<Considered>(
      list.files.size(), [&](std::size_t i) { return considerFile(list.files[i], origin); });
  PortableInventory inventory;
  inventory.mediaWithoutKeys = mediaWithoutKeys(mounts, list, results);
  std::vector<foundKey>& keys = inventory.keys;
  for (auto& r : results)
    if (r.key) keys.push_back(std::move(*r.key));
  std::sort(keys.begin(), keys.end(), [](const foundKey& a, const foundKey& b) {
    return a.KeyUID != b.KeyUID ? a.KeyUID < b.KeyUID : a.Path < b.Path;
  });
  observeKeyChanges(keys);
  return inventory;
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
