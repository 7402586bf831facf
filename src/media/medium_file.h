#pragma once
// Files written onto removable media. A medium is outside ground: a symbolic
// link planted at the path is never followed, so the bytes cannot be sent
// elsewhere.
#include <string>
#include <string_view>

#include "core/error.h"

namespace zanto {

enum class MediumWrite {
  FreshFile,  // any file at the path is removed first; the new one is created anew
  InPlace,    // created, or an existing file truncated and rewritten
  Replace,    // written to a temporary file of its own beside the path, then
              // renamed over it: concurrent writers each leave a whole file,
              // and a link at the path is replaced by the file
};

// Writes the whole content with the given mode (also applied to a file that
// already existed, where the file system allows it).
Status writeMediumFile(const std::string& path, std::string_view content, unsigned mode,
                       MediumWrite how);

}  // namespace zanto
