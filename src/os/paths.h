#pragma once
// The places of this process and its user: the home directory, the running
// executable, the configuration base.
#include <string>
#include <string_view>

namespace zanto::platform {

// The user's home directory from HOME; empty when unknown.
std::string homeDir();

// Path of the running executable as it was started (relative to the
// working directory of the start when it was started so), empty when it
// cannot be told. Still the installed path after a reinstall replaced the
// file the process runs.
std::string executablePath();

// The path by which the program was started, else the link to its image
// without the mark of a deleted file: the choice executablePath makes.
std::string startedExecutable(std::string_view startedAs, std::string_view imageLink);

// Where the user's configuration lives, chosen once by the program before
// anything reads it: the Mac's "Library/Application Support" in the home
// directory (the default), or the XDG base directory rule of a Linux desktop
// ($XDG_CONFIG_HOME when it is an absolute path, else ~/.config).
enum class ConfigBaseRule { macLibrary, xdgConfig };
void chooseConfigBase(ConfigBaseRule rule);

// The user's configuration base by the chosen rule; "." when no home
// directory is known and the rule needs one.
std::string userConfigBase();

}  // namespace zanto::platform
