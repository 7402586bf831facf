#include "core/sys_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/os.h"

namespace zanto {

std::string errnoText(int err) {
  std::string out = platform::errorDescription(err);
  // "Permission denied" becomes "permission denied", but a text starting with two capitals, such
  // as an acronym, is kept.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string sysError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += " ";
  out += path;
  out += ": ";
  out += errnoText(err);
  return out;
}

int writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write drops only the bytes taken, so the next round continues right after them.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace zanto
