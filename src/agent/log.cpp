/*
 * Turns events into timestamped lines and sends each to standard output, a bounded in-memory ring
 * and a size-limited file. A line passes from logLine to appendUILog, which updates the ring
 * before it touches the file, so the ring still gets the line when the file can't be opened. The
 * ring has its own lock, and a separate mutex covers rotation.
 */
#include "agent/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/state_dir.h"
#include "agent/sys_error.h"

namespace zanto {
namespace {

struct UIRing {
  std::shared_mutex lock;
  std::deque<std::string> lines;
};

// Built on first use, so logging works even during static initialisation.
UIRing& ring() {
  static UIRing r;
  return r;
}

// The full file becomes the older one; one writer at a time decides, so a
// burst of lines rotates once.
int rotatedLogFile(const std::string& path, std::size_t adding) {
  static std::mutex rotation;
  std::lock_guard guard(rotation);
  // The size is read again under the mutex: a thread that waited here while another renamed the
  // file finds a small new one and leaves it alone. Without this, the second rename would
  // overwrite the ".1" file just made.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) + adding > kLogFileLimit)
    ::rename(path.c_str(), (path + ".1").c_str());
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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

namespace {

bool plainAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// Cut at a character boundary, marked as cut.
std::string clipForLog(std::string_view text) {
  // Needs text longer than kLogTextLimit, since text[end] is read. Stepping back over UTF-8
  // continuation bytes (10xxxxxx) drops a split character whole: if the limit falls on the third
  // byte of a three-byte character, end moves back two.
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
  // Reserving for every argument keeps push_back from reallocating, which could leave views of
  // earlier clipped strings dangling.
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
  std::string withNewline = line + "\n";
  writeFully(STDOUT_FILENO, withNewline);
  appendUILog(line);
}

void appendUILog(const std::string& line) {
  {
    // This scope releases the ring lock before the file work, so slow disk writes don't hold up
    // guiLogs.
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
  struct stat st {};
  if (::fstat(fd, &st) == 0 &&
      static_cast<std::size_t>(st.st_size) + withNewline.size() > kLogFileLimit) {
    ::close(fd);
    fd = rotatedLogFile(path, withNewline.size());
    if (fd < 0) return;
  }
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
