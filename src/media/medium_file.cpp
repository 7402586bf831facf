#include "media/medium_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/sys_error.h"

namespace zanto {

Status writeMediumFile(const std::string& path, std::string_view content, unsigned mode,
                       MediumWrite how) {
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
