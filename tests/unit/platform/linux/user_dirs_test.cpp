#include "platform/linux/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace zanto::platform::freedesktop {
namespace {

namespace fs = std::filesystem;

// The file as xdg-user-dirs-update writes it on a French desktop, and what
// a person may have changed by hand.
TEST(UserDirs, TheFileNamesTheFoldersInTheUsersLanguage) {
  const std::string french =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  struct Case {
    std::string text;
    const char* name;
    std::optional<std::string> folder;
  } cases[] = {
      {french, "XDG_DOWNLOAD_DIR", "/home/alice/Téléchargements"},
      {french, "XDG_DESKTOP_DIR", "/home/alice/Bureau"},
      {french, "XDG_MUSIC_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/data/Downloads/\"\n", "XDG_DOWNLOAD_DIR", "/data/Downloads"},
      {"  XDG_DOWNLOAD_DIR = \"${HOME}/Mes \\\"fichiers\\\"\"\n", "XDG_DOWNLOAD_DIR",
       "/home/alice/Mes \"fichiers\""},
      // The last line that sets it wins, as in the shell.
      {"XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"\n", "XDG_DOWNLOAD_DIR",
       "/home/alice/B"},
      // The home directory itself turns the folder off.
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      // What the rule does not allow is passed over.
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/d\"\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/d\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/d\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/d\"\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/d\"\n", "XDG_DOWNLOAD_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/A\"\r\nXDG_DESKTOP_DIR=\"$HOME/B\"\r\n", "XDG_DOWNLOAD_DIR",
       "/home/alice/A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(userDirFrom(c.text, c.name, "/home/alice/"), c.folder) << c.text;
}

TEST(UserDirs, TheFoldersComeFromTheConfigurationBaseElseTheDefaults) {
  char pattern[] = "/tmp/zanto-userdirs-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const std::string home = (root / "home").string();
  const std::string config = (root / "xdg").string();

  UserFolders none = xdgUserFolders(config, home);
  EXPECT_EQ(none.downloads, home + "/Downloads");
  EXPECT_EQ(none.desktop, home + "/Desktop");

  fs::create_directories(config);
  std::ofstream(root / "xdg/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  UserFolders french = xdgUserFolders(config, home);
  EXPECT_EQ(french.downloads, home + "/Téléchargements");
  EXPECT_EQ(french.desktop, home + "/Desktop") << "a folder the file does not name";

  EXPECT_EQ(xdgUserFolders(config, "").downloads, "") << "no home, no folders";
  fs::remove_all(root);
}

}  // namespace
}  // namespace zanto::platform::freedesktop
