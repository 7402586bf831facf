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

// The state root must be this user's own and closed to others, since it
// holds the dashboard token and the records that name the server: one of
// this user's that others may enter is made 0700 (logged); one that belongs
// to another user is refused, and nothing may be read or written in it. A
// missing root is no failure (it is made 0700 when first needed).
Status secureStateRoot();

// Path of a file in the state root.
std::string statePath(std::string_view name);

// Absolute application root: the .app bundle holding the executable, or the
// executable's directory; empty when unknown.
std::string applicationRootPath();

// Working directory at start, for resolving a relative executable path.
void rememberStartDirectory();

// Absolute path of the running executable as started.
std::string runningExecutablePath();

// A record is a few KiB at most: a larger file at its place is none, and is
// not read into memory.
inline constexpr std::size_t kMaxRecordSize = 512 * 1024;
// For a file that is no record (a program image).
inline constexpr std::size_t kAnySize = static_cast<std::size_t>(-1);

enum class FollowLinks { Yes, No };

// The whole of a regular file of at most `limit` bytes. It is opened without
// blocking and checked on its descriptor before a byte is read, so a FIFO or
// a device at its place fails at once rather than holding up the caller.
// FollowLinks::No refuses a link at the path itself.
Result<std::string> readWholeFile(const std::string& path, std::size_t limit = kMaxRecordSize,
                                  FollowLinks links = FollowLinks::Yes);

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
