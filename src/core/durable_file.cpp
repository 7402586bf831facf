#include "core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/sys_error.h"
#include "core/text.h"
#include "platform/os.h"

namespace zanto {
namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryLetters = 6;  // what mkostemp puts in place of "XXXXXX"

bool isLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The rename is done; what is not sure is that the new name outlives a cut.
Status flushFolderOf(const std::string& path) {
  const std::string folder = dirName(path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = fd < 0 ? errno : platform::flushFolderToMedium(fd);
  if (fd >= 0) ::close(fd);
  if (err != 0)
    return fail(sysError("flush", folder, err) + " (" + baseName(path) + " may not be saved)");
  return {};
}

}  // namespace

Status writeFileDurably(const std::string& path, std::string_view content, unsigned mode) {
  std::string tmp = path + std::string(kTemporaryInfix) + std::string(kTemporaryLetters, 'X');
  // mkostemp creates exclusively: a link planted at the name makes it fail.
  // Each write has a name of its own, so two writers of one file leave the
  // one or the other whole, never a mix.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  (void)::fchmod(fd, static_cast<mode_t>(mode));
  // The target as it was, and the system's words for what went wrong.
  auto abandon = [&](std::string_view op, int err, bool open) -> Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError(op, path, err) + " (not saved)");
  };
  if (int err = writeFully(fd, content); err != 0) return abandon("write", err, true);
  // Renamed before its bytes are on the medium, the file could come back
  // empty after a cut, under the target's name.
  if (int err = platform::flushFileToMedium(fd); err != 0) return abandon("flush", err, true);
  if (::close(fd) != 0) return abandon("close", errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", path, err));
  }
  return flushFolderOf(path);
}

bool isTemporaryName(std::string_view name) {
  const std::size_t tail = kTemporaryInfix.size() + kTemporaryLetters;
  if (name.size() <= tail) return false;
  const std::string_view end = name.substr(name.size() - tail);
  return end.starts_with(kTemporaryInfix) &&
         std::all_of(end.begin() + kTemporaryInfix.size(), end.end(), isLetterOrDigit);
}

std::vector<std::string> removeLeftoverTemporaries(const std::string& folder) {
  std::vector<std::string> removed;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return removed;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!isTemporaryName(name)) continue;
    const std::string path = joinPath(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(name);
  }
  ::closedir(dir);
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace zanto
