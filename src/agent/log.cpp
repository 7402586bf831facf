#include "agent/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "agent/state_dir.h"
#include "agent/sys_error.h"

namespace zanto {
namespace {

struct UIRing {
  std::shared_mutex lock;
  std::deque<std::string> lines;
};

UIRing& ring() {
  static UIRing r;
  return r;
}

}  // namespace

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logTimestamp();
  line += " [ZANTO SORVANE] ";
  line += message;
  std::string withNewline = line + "\n";
  writeFully(STDOUT_FILENO, withNewline);
  appendUILog(line);
}

void appendUILog(const std::string& line) {
  {
    UIRing& r = ring();
    std::unique_lock guard(r.lock);
    r.lines.push_back(line);
    while (r.lines.size() > kUILogCapacity) r.lines.pop_front();
  }
  if (!ensureStateRoot()) return;
  std::string path = stateRootDir() + "/zanto_sorvane.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string withNewline = line + "\n";
  writeFully(fd, withNewline);
  ::close(fd);
}

std::optional<std::vector<std::string>> guiLogs() {
  UIRing& r = ring();
  std::shared_lock guard(r.lock);
  if (r.lines.empty()) return std::nullopt;
  return std::vector<std::string>(r.lines.begin(), r.lines.end());
}

}  // namespace zanto
