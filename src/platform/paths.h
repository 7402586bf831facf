#pragma once
// The one mapping of absolute macOS paths. On a Mac it is the identity; on any
// other system the same path lives under the simulated Mac in $HOME/.macsim,
// so each test or demo gets its own Mac just by choosing HOME.
#include <string>
#include <string_view>

namespace zanto::platform {

// The user's home directory from HOME; empty when unknown.
std::string homeDir();

// Root of the simulated Mac ("" on Apple builds).
std::string simulatedRoot();

// Maps an absolute macOS path such as /usr/bin/security or /Volumes.
std::string macPath(std::string_view absolutePath);

// Absolute path of the running executable, empty when it cannot be told.
std::string executablePath();

}  // namespace zanto::platform
