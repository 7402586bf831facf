#include "media/medium_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.h"

namespace zanto {

namespace {

Status replaceFile(const std::string& path, std::string_view content, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp creates exclusively: a link planted at the name makes it fail.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  // exFAT and FAT refuse modes altogether, which is no failure.
  (void)::fchmod(fd, static_cast<mode_t>(mode));
  if (int err = writeFully(fd, content); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError("write", tmp, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", tmp + " " + path, err));
  }
  return {};
}

}  // namespace

Status writeMediumFile(const std::string& path, std::string_view content, unsigned mode,
                       MediumWrite how) {
  if (how == MediumWrite::Replace) return replaceFile(path, content, mode);
  const bool fresh = how == MediumWrite::FreshFile;
  if (fresh) ::unlink(path.c_str());
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return fail(sysError("open", path, errno));
  // An existing file keeps its mode through O_TRUNC; exFAT and FAT refuse
  // modes altogether, which is no failure.
  if (!fresh) (void)::fchmod(fd, static_cast<mode_t>(mode));
  if (int err = writeFully(fd, content); err != 0) {
    ::close(fd);
    return fail(sysError("write", path, err));
  }
  if (::close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

}  // namespace zanto
