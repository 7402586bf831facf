#include "os/paths.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#else
#include <sys/auxv.h>
#endif

namespace zanto::platform {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

namespace {

std::atomic<ConfigBaseRule> configBaseRule{ConfigBaseRule::macLibrary};

std::string underHome(std::string_view relative) {
  std::string home = homeDir();
  if (home.empty()) return ".";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/" + std::string(relative);
}

}  // namespace

void chooseConfigBase(ConfigBaseRule rule) {
  configBaseRule = rule;
}

std::string userConfigBase() {
  if (configBaseRule == ConfigBaseRule::macLibrary) return underHome("Library/Application Support");
  // Relative values are ignored, as the XDG rule says.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return config;
  return underHome(".config");
}

std::string startedExecutable(std::string_view startedAs, std::string_view imageLink) {
  // A descriptor's name (fexecve) says nothing of where the program lives.
  if (!startedAs.empty() && !startedAs.starts_with("/dev/fd/") && !startedAs.starts_with("/proc/"))
    return std::string(startedAs);
  constexpr std::string_view deleted = " (deleted)";
  if (imageLink.ends_with(deleted)) imageLink.remove_suffix(deleted.size());
  return std::string(imageLink);
}

std::string executablePath() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  auto p = std::filesystem::absolute(buf.data(), ec);
  if (ec) return {};
  return p.string();
#else
  // The name execve was given stays the same for the life of the process;
  // /proc/self/exe follows the file, and names it "(deleted)" once a
  // reinstall has replaced it.
  const auto* startedAs = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  auto image = std::filesystem::read_symlink("/proc/self/exe", ec);
  return startedExecutable(startedAs ? startedAs : "", ec ? std::string() : image.string());
#endif
}

}  // namespace zanto::platform
