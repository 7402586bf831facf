#pragma once
// The desktop's own folders by the XDG user-dirs rule: user-dirs.dirs in the
// user's configuration base names them in the user's language
// (~/Téléchargements on a French desktop); without it, ~/Downloads and
// ~/Desktop.
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_shell.h"

namespace zanto::platform::freedesktop {

// The folder a user-dirs.dirs text gives for `name` ("XDG_DOWNLOAD_DIR"): the
// last line that sets it, its double-quoted value unescaped, "$HOME/" made
// the home directory, trailing slashes dropped. Nothing for a value that is
// neither absolute nor under $HOME, or that names the home directory itself
// (the folder turned off).
std::optional<std::string> userDirFrom(std::string_view fileText, std::string_view name,
                                       std::string_view home);

// The two folders for this home and configuration base.
UserFolders xdgUserFolders(std::string_view configBase, std::string_view home);

}  // namespace zanto::platform::freedesktop
