// The mount hint comes from the server with a key to write: whatever it
// says, the check may only ever answer a folder inside /Volumes, never the
// start-up disk behind /Volumes' link to it, never a place reached through a
// link out of a volume. The volumes folder of this run, in a folder of its
// own, holds a stick, a folder on it, the link to the start-up disk, a link
// leaving the stick and a plain file.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "workflows/portable_drive.h"

namespace {

namespace fs = std::filesystem;

std::string volumes;
std::string realVolumes;
std::string home;

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

void buildMac() {
  char pattern[] = "/tmp/fuzz-mount-hint-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  home = pattern;
  // Links are removed, not followed.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(home, ec);
  });
  const fs::path folder = fs::path(pattern) / "Volumes";
  fs::create_directories(folder / "KEY" / ".zanto");
  fs::create_directories(folder / "Other Stick");
  fs::create_directories(fs::path(pattern) / "private");
  fs::create_symlink("/", folder / "Macintosh HD");
  fs::create_symlink(fs::path(pattern) / "private", folder / "KEY" / "escape");
  fs::create_symlink("../Other Stick", folder / "KEY" / "sibling");
  std::ofstream(folder / "KEY" / "file.txt") << "not a folder";
  volumes = folder.string();
  realVolumes = real(volumes);
  if (realVolumes.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  buildMac();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (realVolumes.empty()) buildMac();  // the replay driver calls no initialiser
  const std::string_view hint(reinterpret_cast<const char*>(data), size);
  auto checked = zanto::validatePortableMountHint(hint, volumes);
  if (!checked || checked->empty()) return 0;
  // An accepted hint is an existing folder strictly inside /Volumes.
  struct stat st {};
  if (::stat(checked->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::abort();
  const std::string resolved = real(*checked);
  if (resolved.size() <= realVolumes.size() + 1 ||
      resolved.compare(0, realVolumes.size() + 1, realVolumes + "/") != 0)
    std::abort();
  return 0;
}
