#pragma once
// Where a Mac's own files are for the macOS ports: the tools they run by
// absolute path (/usr/bin/security, /usr/bin/osascript, /usr/bin/open, the
// browsers under /Applications, ioreg, sysctl, sw_vers) and /Volumes. On a
// Mac these are the system's own paths; a stand-in for a Mac keeps the same
// tree under a root of its own, chosen by the program that runs on it.
// diskutil and launchctl are found through PATH either way.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zanto::platform::macos {

class MacLayout {
 public:
  // The system's own paths.
  static MacLayout system() { return MacLayout({}); }
  // The same tree under the folder that `root` names, asked at each use so
  // that the root may follow the process's environment.
  static MacLayout under(std::function<std::string()> root) { return MacLayout(std::move(root)); }

  // An absolute macOS path such as /usr/bin/security, as reached here.
  std::string path(std::string_view absolutePath) const {
    std::string out = root_ ? root_() : std::string();
    out += absolutePath;
    return out;
  }
  // The folder every volume is mounted in.
  std::string volumes() const { return path("/Volumes"); }

 private:
  explicit MacLayout(std::function<std::string()> root) : root_(std::move(root)) {}
  std::function<std::string()> root_;
};

}  // namespace zanto::platform::macos
