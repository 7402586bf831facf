#include "platform/paths.h"

#include <cstdlib>
#include <filesystem>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace zanto::platform {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

std::string simulatedRoot() {
#if defined(__APPLE__)
  return {};
#else
  std::string home = homeDir();
  if (home.empty()) home = ".";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/.macsim";
#endif
}

std::string macPath(std::string_view absolutePath) {
#if defined(__APPLE__)
  return std::string(absolutePath);
#else
  // Plain concatenation, so the argument needs its leading slash: with HOME=/tmp/a/, /usr/bin/open
  // becomes /tmp/a/.macsim/usr/bin/open.
  return simulatedRoot() + std::string(absolutePath);
#endif
}

std::string executablePath() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  // Called with no room on purpose: it fails but stores the needed size, which the second call
  // then fills.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  auto p = std::filesystem::absolute(buf.data(), ec);
#else
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec) return {};
  return p.string();
}

}  // namespace zanto::platform
