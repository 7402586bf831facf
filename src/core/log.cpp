#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/state_dir.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "platform/paths.h"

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

// The full file becomes the older one; one writer at a time decides, so a
// burst of lines rotates once.
int rotatedLogFile(const std::string& path, std::size_t adding) {
  static std::mutex rotation;
  std::lock_guard guard(rotation);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) + adding > kLogFileLimit)
    ::rename(path.c_str(), (path + ".1").c_str());
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Where the log file usually is: the state root under the home directory.
// Worked out again only when the home directory changes.
const std::string& usualLogPath() {
  thread_local std::string home;
  thread_local std::string path;
  std::string now = platform::homeDir();
  if (path.empty() || now != home) {
    home = std::move(now);
    path = joinPath(userConfigBase(), "ZANTO/Sorvane/zanto_sorvane.log");
  }
  return path;
}

// What the agent itself appended since it last looked at the file's size:
// the size is looked at again only when the lines could reach the limit, or
// after kLinesBetweenChecks lines (another writer may have added some).
constexpr unsigned kLinesBetweenChecks = 64;
struct SizeWatch {
  std::mutex lock;
  std::string path;
  std::size_t headroom = 0;
  unsigned lines = 0;
};

SizeWatch& sizeWatch() {
  static SizeWatch w;
  return w;
}

bool sizeNeedsLook(const std::string& path, std::size_t adding) {
  SizeWatch& w = sizeWatch();
  std::lock_guard guard(w.lock);
  if (w.path != path || w.headroom < adding || ++w.lines >= kLinesBetweenChecks) return true;
  w.headroom -= adding;
  return false;
}

void sizeSeen(const std::string& path, std::size_t size) {
  SizeWatch& w = sizeWatch();
  std::lock_guard guard(w.lock);
  w.path = path;
  w.headroom = size < kLogFileLimit ? kLogFileLimit - size : 0;
  w.lines = 0;
}

// Opens the log file for one line. The state root is made (and the
// predecessor's directory moved into place) only when the file cannot be
// opened where the state root usually is: making each of its folders for
// every line would cost more than the line.
int openLogFile(const std::string*& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  path = &usualLogPath();
  int fd = ::open(path->c_str(), kFlags, 0600);
  if (fd >= 0) return fd;
  if (!ensureStateRoot()) return -1;
  thread_local std::string made;
  made = stateRootDir() + "/zanto_sorvane.log";
  path = &made;
  return ::open(made.c_str(), kFlags, 0600);
}

// Appends one finished line (with its line feed) to the log file.
void appendToLogFile(std::string_view withNewline) {
  const std::string* path = nullptr;
  int fd = openLogFile(path);
  if (fd < 0) return;
  if (sizeNeedsLook(*path, withNewline.size())) {
    struct stat st {};
    std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    if (size + withNewline.size() > kLogFileLimit) {
      ::close(fd);
      fd = rotatedLogFile(*path, withNewline.size());
      if (fd < 0) return;
      size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }
    sizeSeen(*path, size + withNewline.size());
  }
  writeFully(fd, withNewline);
  ::close(fd);
}

void addToRing(std::string_view line) {
  UIRing& r = ring();
  std::unique_lock guard(r.lock);
  r.lines.emplace_back(line);
  while (r.lines.size() > kUILogCapacity) r.lines.pop_front();
}

}  // namespace

std::string logTimestamp() {
  // Lines come in bursts: the text of the current second is kept.
  thread_local std::time_t shownAt = -1;
  thread_local char shown[32];
  const std::time_t now = std::time(nullptr);
  if (now != shownAt) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &local);
    shownAt = now;
  }
  return shown;
}

namespace {

bool plainAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// Cut at a character boundary, marked as cut.
std::string clipForLog(std::string_view text) {
  std::size_t end = kLogTextLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "...";
  return out;
}

}  // namespace

std::string formatLogMessage(std::string_view format, std::span<const FmtArg> args) {
  bool long_ = false;
  for (const auto& a : args)
    if (a.kind() == FmtArg::Kind::Text && a.text().size() > kLogTextLimit) long_ = true;
  if (!long_) return formatArgs(format, args);
  std::vector<std::string> clipped;
  clipped.reserve(args.size());
  std::vector<FmtArg> copy(args.begin(), args.end());
  for (auto& a : copy) {
    if (a.kind() != FmtArg::Kind::Text || a.text().size() <= kLogTextLimit) continue;
    clipped.push_back(clipForLog(a.text()));
    a = FmtArg(std::string_view(clipped.back()));
  }
  return formatArgs(format, copy);
}

void logLine(std::string_view message) {
  std::string line = logTimestamp();
  line += " [ZANTO SORVANE] ";
  if (plainAscii(message))
    line += message;
  else
    line += escapeControls(message);
  line += '\n';
  writeFully(STDOUT_FILENO, line);
  addToRing(std::string_view(line).substr(0, line.size() - 1));
  appendToLogFile(line);
}

void appendUILog(const std::string& line) {
  addToRing(line);
  appendToLogFile(line + "\n");
}

std::optional<std::vector<std::string>> guiLogs() {
  UIRing& r = ring();
  std::shared_lock guard(r.lock);
  if (r.lines.empty()) return std::nullopt;
  return std::vector<std::string>(r.lines.begin(), r.lines.end());
}

}  // namespace zanto
