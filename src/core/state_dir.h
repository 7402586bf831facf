#pragma once
#include <string>

#include "core/error.h"

namespace zanto {

// The user's configuration base: "Library/Application Support" in the home
// directory, or "." when no home directory is known.
std::string userConfigBase();

// The state root, after moving the predecessor's directory into place.
std::string stateRootDir();

// Creates the state root (0700) and its missing parents.
Status ensureStateRoot();

// Path of a file in the state root.
std::string statePath(std::string_view name);

// Absolute application root: the .app bundle holding the executable, or the
// executable's directory; empty when unknown.
std::string applicationRootPath();

// Working directory at start, for resolving a relative executable path.
void rememberStartDirectory();

// Absolute path of the running executable as started.
std::string runningExecutablePath();

// Writes a whole file with the given mode, replacing earlier content.
Status writeFileAtomicMode(const std::string& path, std::string_view content, unsigned mode);

Result<std::string> readWholeFile(const std::string& path);

}  // namespace zanto
