#include "core/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/sys_error.h"
#include "core/text.h"
#include "platform/paths.h"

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
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

std::string userConfigBase() {
  std::string home = platform::homeDir();
  if (home.empty()) return ".";
  return joinPath(home, "Library/Application Support");
}

std::string stateRootDir() {
  std::string base = userConfigBase();
  std::string root = joinPath(base, "ZANTO/Sorvane");
  std::string predecessor = joinPath(base, "ZANTO/Vostrel");
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) {
    if (::stat(predecessor.c_str(), &st) == 0) {
      if (::rename(predecessor.c_str(), root.c_str()) != 0) return predecessor;
      ownerOnly(root);
    }
  }
  return root;
}

Status ensureStateRoot() {
  std::string root = stateRootDir();
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // the usual case
  // Create each missing level with 0700, as a per-user directory should be.
  std::string partial = root.starts_with('/') ? "/" : "";
  for (auto piece : std::filesystem::path(root)) {
    std::string name = piece.string();
    if (name.empty() || name == "/") continue;
    partial = partial.empty() || partial == "/" ? partial + name : partial + "/" + name;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(sysError("mkdir", partial, errno));
    }
  }
  if (::stat(root.c_str(), &st) != 0) return fail(sysError("mkdir", root, errno));
  if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir", root, ENOTDIR));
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
  std::string bundle = cleanPath(exe + "/../../..");
  if (endsWith(toLowerAscii(bundle), ".app")) return bundle;
  return dirName(exe);
}

Status writeFileAtomicMode(const std::string& path, std::string_view content, unsigned mode) {
  // Written beside the target and renamed over it, so a crash never leaves a
  // half-written record behind.
  // Each write has a temporary file of its own, so two writers of one file
  // leave the one or the other, never a mix.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  ::fchmod(fd, mode);
  if (int err = writeFully(fd, content); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError("write", tmp, err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", path, err));
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zanto
