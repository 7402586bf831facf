#pragma once
#include <string>
#include <string_view>

namespace zanto {

// The system's description of an error number, in lower case as users see it
// in messages ("no such file or directory").
std::string errnoText(int err);

// "open /path: permission denied": operation, path and the system's words.
std::string sysError(std::string_view op, std::string_view path, int err);

// Writes all of data, retrying short and interrupted writes; 0 or the errno.
int writeFully(int fd, std::string_view data);

}  // namespace zanto
