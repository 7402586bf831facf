#pragma once
// The one way the agent replaces a file that matters: its records in the
// state root, and key files and their companion text on a medium. The bytes
// go to a temporary file of its own beside the target, are flushed to the
// medium, renamed over the target, and the folder is flushed so that the
// new name survives a power cut or a pulled stick too; only then is the
// write a success. A link planted at the target is replaced, never followed.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zanto {

// Writes the whole content with the given mode, replacing earlier content.
// The mode is applied where the file system keeps modes (exFAT and FAT
// refuse them, which is no failure). On failure the target is as it was
// ("write PATH: no space left on device (not saved)", "flush PATH: ..."),
// but for a folder that could not be flushed after the rename (said so in
// the message), and the temporary file is removed where the medium lets it.
Status writeFileDurably(const std::string& path, std::string_view content, unsigned mode);

inline constexpr std::string_view kFileExists = "file exists";

// The same for a file that must not replace anything: fails with
// kFileExists of kind Exists, the target untouched, when something is
// already at the path.
Status createFileDurably(const std::string& path, std::string_view content, unsigned mode);

// Whether a name is that of such a temporary file: the target's name,
// ".tmp-" and six letters or digits.
bool isTemporaryName(std::string_view name);

// Removes the temporary files that writes cut short (by a crash or a power
// cut) left in a folder, and returns their names. Only for a folder that no
// write of this process can be using.
std::vector<std::string> removeLeftoverTemporaries(const std::string& folder);

}  // namespace zanto
