#pragma once
// An erase that nobody at the desk chose (the server's "format") is checked
// against what the stick holds: a blank stick, or one that holds only key
// files and their companion text, is erased at once; one that holds anything
// else, or whose content cannot be read, only once the desk user agrees.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/removable_drives.h"

namespace zanto {

inline constexpr std::chrono::milliseconds kEraseConsentTimeout{120'000};
inline constexpr std::size_t kNamesShown = 5;

struct StickContents {
  // What is not a key, in name order, each on one line ("Photos/" for a
  // folder, ".zanto/notes.txt" inside the key folder); the first few only.
  std::vector<std::string> names;
  std::size_t count = 0;  // every such entry
  // The volumes whose content could not be read: a device not mounted, a
  // folder that cannot be listed, or the listing of the volumes itself.
  std::vector<std::string> unreadable;
  bool onlyKeys() const { return count == 0 && unreadable.empty(); }
};

// What the disk's volumes hold besides keys, asked of the drives port.
StickContents stickContents(const drive& d);

// Adds what one mounted volume holds besides keys. The system's own traces
// on every volume (".fseventsd", ".Spotlight-V100", ".DS_Store", "System
// Volume Information", "lost+found") are not the user's.
void addVolumeContents(const std::string& mount, StickContents& contents);

// The question put to the desk user.
std::string eraseConsentPrompt(const drive& d, const StickContents& contents);

// Success once the desk user chose "Effacer"; "Annuler" is the default. The
// error, in French, says the stick was kept: refused, not answered in time,
// or the desk busy with another dialog all along.
Status askEraseConsent(const drive& d, const StickContents& contents,
                       std::chrono::milliseconds timeout = kEraseConsentTimeout);

}  // namespace zanto
