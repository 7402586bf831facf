#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zanto {

// The user's configuration base, by the rule the program chose
// (platform::chooseConfigBase).
std::string userConfigBase();

// The state root, after moving the predecessor's directory into place.
std::string stateRootDir();

// Creates the state root (0700) and its missing parents.
Status ensureStateRoot();

// The same two under a configuration base taken earlier (the log writes
// lines after the moment they were made, and tests change HOME meanwhile).
std::string stateRootDirIn(const std::string& base);
Status ensureStateRootIn(const std::string& base);

// Path of a file in the state root.
std::string statePath(std::string_view name);

// Absolute application root: the .app bundle holding the executable, or the
// executable's directory; empty when unknown.
std::string applicationRootPath();

// Working directory at start, for resolving a relative executable path.
void rememberStartDirectory();

// Absolute path of the running executable as started.
std::string runningExecutablePath();

Result<std::string> readWholeFile(const std::string& path);

// A record of the state root, and what makes its content readable by its owner.
struct StateRecord {
  std::string path;
  bool (*readable)(std::string_view content);
};

// Start-up repair of the state root, run before anything else reads or
// writes in it (and only by the one agent that runs): the temporary files of
// writes cut short are removed, and each record whose content is not
// readable is set aside, so that its owner starts from its defaults. Each is
// logged.
void recoverStateRecords(const std::vector<StateRecord>& records);

// Moves a record that cannot be read out of the way, under a name of its own
// ("NAME.unreadable-" and the UTC time) that nothing reads, kept for the
// user rather than deleted, and logs it; returns the new path.
Result<std::string> setRecordAside(const std::string& path);

}  // namespace zanto
