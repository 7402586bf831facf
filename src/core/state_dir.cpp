#include "core/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/durable_file.h"
#include "core/log.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "os/paths.h"
#include "os/unique_fd.h"

namespace zanto {
namespace {

std::string& startDirectory() {
  static std::string dir;
  return dir;
}

// The predecessor may have left its directory open to others and its token
// files readable: once moved, the state root is 0700 and every file in it
// 0600, as the agent creates them. Links are not followed.
void ownerOnly(const std::string& root) {
  ::chmod(root.c_str(), 0700);
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string path = joinPath(root, e->d_name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) ::fchmod(fd.get(), 0600);
  }
  ::closedir(dir);
}

}  // namespace

std::string userConfigBase() {
  return platform::userConfigBase();
}

std::string stateRootDir() {
  return stateRootDirIn(userConfigBase());
}

std::string stateRootDirIn(const std::string& base) {
  std::string root = joinPath(base, "ZANTO/Sorvane");
  std::string predecessor = joinPath(base, "ZANTO/Vostrel");
  struct stat st {};
  // The move is tried only when the root is reported absent (ENOENT); another stat error leaves
  // both directories alone.
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) {
    if (::stat(predecessor.c_str(), &st) == 0) {
      // A failed rename keeps the old directory in use, so its records stay reachable.
      if (::rename(predecessor.c_str(), root.c_str()) != 0) return predecessor;
      ownerOnly(root);
    }
  }
  return root;
}

Status ensureStateRoot() {
  return ensureStateRootIn(userConfigBase());
}

Status ensureStateRootIn(const std::string& base) {
  std::string root = stateRootDirIn(base);
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // the usual case
  // Create each missing level with 0700, as a per-user directory should be.
  std::string partial = root.starts_with('/') ? "/" : "";
  for (auto piece : std::filesystem::path(root)) {
    std::string name = piece.string();
    if (name.empty() || name == "/") continue;
    partial = partial.empty() || partial == "/" ? partial + name : partial + "/" + name;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(ErrorKind::Storage, sysError("mkdir", partial, errno));
    }
  }
  if (::stat(root.c_str(), &st) != 0)
    return fail(ErrorKind::Storage, sysError("mkdir", root, errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Storage, sysError("mkdir", root, ENOTDIR));
  return {};
}

Status secureStateRoot() {
  const std::string root = stateRootDir();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid())
    return fail(ErrorKind::Storage, "state directory " + root + " belongs to another user (uid " +
                                        std::to_string(st.st_uid) + "); it is not used");
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return {};
  if (::chmod(root.c_str(), 0700) != 0)
    return fail(ErrorKind::Storage, sysError("chmod", root, errno));
  char was[8];
  std::snprintf(was, sizeof was, "%04o", mode);
  logf("STATE DIRECTORY CLOSED path=%q mode=%s now=0700", root, std::string(was));
  return {};
}

std::string statePath(std::string_view name) {
  return joinPath(stateRootDir(), name);
}

void rememberStartDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) startDirectory() = cwd.string();
}

std::string runningExecutablePath() {
  std::string exe = platform::executablePath();
  if (trimSpace(exe).empty()) return {};
  if (exe.front() != '/') {
    std::string_view rel = exe;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    exe = joinPath(startDirectory(), rel);
  }
  return exe;
}

std::string applicationRootPath() {
  std::string exe = runningExecutablePath();
  if (exe.empty()) return {};
  exe = cleanPath(exe);
  // The three ".." drop the file name and two directories: "/X/Foo.app/Contents/MacOS/foo" becomes
  // "/X/Foo.app". Without that ".app" ending, the executable's own directory is the root.
  std::string bundle = cleanPath(exe + "/../../..");
  if (endsWith(toLowerAscii(bundle), ".app")) return bundle;
  return dirName(exe);
}

Result<std::string> readWholeFile(const std::string& path, std::size_t limit, FollowLinks links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == FollowLinks::No ? O_NOFOLLOW : 0);
  const platform::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit)
    return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> setRecordAside(const std::string& path) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".unreadable-" + stamp;
  std::string aside = base;
  struct stat st {};
  // rename would silently replace a file of the same name, so a second record set aside within one
  // second gets "-2", the next "-3". lstat also counts a dangling link as taken.
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    logf("STATE RECORD UNREADABLE file=%q error=%q", path, sysError("rename", path, err));
    return fail(sysError("rename", path, err));
  }
  logf("STATE RECORD UNREADABLE file=%q kept_as=%q; defaults apply", path, aside);
  return aside;
}

void recoverStateRecords(const std::vector<StateRecord>& records) {
  const std::string root = stateRootDir();
  for (const std::string& name : removeLeftoverTemporaries(root))
    logf("STATE TEMPORARY REMOVED file=%q", joinPath(root, name));
  for (const StateRecord& record : records) {
    // What cannot be a record (a FIFO, a device, a folder, a file far
    // larger than any record) goes aside unread, like one that does not
    // decode.
    struct stat st {};
    if (::stat(record.path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxRecordSize)) {
      (void)setRecordAside(record.path);
      continue;
    }
    auto content = readWholeFile(record.path);
    if (content && !record.readable(*content)) (void)setRecordAside(record.path);
  }
}

}  // namespace zanto
