#include "core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/sys_error.h"
#include "core/text.h"
#include "os/os.h"
#include "os/unique_fd.h"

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
  const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int err = !fd ? errno : platform::flushFolderToMedium(fd.get());
  if (err != 0)
    return fail(ErrorKind::Storage,
                sysError("flush", folder, err) + " (" + baseName(path) + " may not be saved)");
  return {};
}

}  // namespace

namespace {

// The content in a temporary file of its own beside the target, flushed to
// the medium, then put in place by install (which returns 0 or an errno).
template <class Install>
Status writeThroughTemporary(const std::string& path, std::string_view content, unsigned mode,
                             Install install) {
  std::string tmp = path + std::string(kTemporaryInfix) + std::string(kTemporaryLetters, 'X');
  // mkostemp creates exclusively: a link planted at the name makes it fail.
  // Each write has a name of its own, so two writers of one file leave the
  // one or the other whole, never a mix.
  platform::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fail(ErrorKind::Storage, sysError("open", path, errno));
  (void)::fchmod(fd.get(), static_cast<mode_t>(mode));
  // The target as it was, and the system's words for what went wrong.
  auto abandon = [&](std::string_view op, int err) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(ErrorKind::Storage, sysError(op, path, err) + " (not saved)");
  };
  if (int err = writeFully(fd.get(), content); err != 0) return abandon("write", err);
  // Renamed before its bytes are on the medium, the file could come back
  // empty after a cut, under the target's name.
  if (int err = platform::flushFileToMedium(fd.get()); err != 0) return abandon("flush", err);
  if (int err = fd.close(); err != 0) return abandon("close", err);
  if (int err = install(tmp); err != 0) {
    ::unlink(tmp.c_str());
    if (err == EEXIST) return fail(ErrorKind::Exists, std::string(kFileExists));
    return fail(ErrorKind::Storage, sysError("rename", path, err));
  }
  return flushFolderOf(path);
}

}  // namespace

Status writeFileDurably(const std::string& path, std::string_view content, unsigned mode) {
  return writeThroughTemporary(path, content, mode, [&](const std::string& tmp) {
    return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
}

Status createFileDurably(const std::string& path, std::string_view content, unsigned mode) {
  return writeThroughTemporary(path, content, mode, [&](const std::string& tmp) {
    // A second name for the file fails, atomically, when the target exists.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return 0;
    }
    const int err = errno;
    if (err == EEXIST) return err;
    // FAT and exFAT keep no second name: there, the target is looked for
    // just before the rename.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return EEXIST;
    return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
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
