#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/state_dir.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "platform/os.h"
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

void addToRing(std::string_view line) {
  UIRing& r = ring();
  std::unique_lock guard(r.lock);
  if (r.lines.size() < kUILogCapacity) {
    r.lines.emplace_back(line);
    return;
  }
  // The oldest line's buffer takes the new one: a full ring allocates nothing.
  std::string reused = std::move(r.lines.front());
  r.lines.pop_front();
  reused.assign(line);
  r.lines.push_back(std::move(reused));
}

// The log file stays open between lines and each line is one write to it,
// so a line is in the file as soon as it is made, whatever ends the process
// afterwards. A watch on the file and the folders above it says when it may
// have been moved, removed or replaced; the next line then checks the path
// and opens the file anew there.
//
// The size is looked at again only when the lines could reach the limit,
// or after kLinesBetweenChecks lines (another writer may have added some).
constexpr unsigned kLinesBetweenChecks = 64;

// A lock held for one write: a waiter tries again for a moment before it
// sleeps, since sleeping and being woken cost more than the write.
class BriefLock {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      pause();
    }
    mutex_.lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kTries = 200;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::mutex mutex_;
};

struct LogFile {
  // Standard output first, then the ring and the file: a line takes the
  // second lock before it lets go of the first, so the next line's write to
  // standard output may run beside this one's to the file, and every line
  // still comes to each in the same order.
  BriefLock outputLock;
  BriefLock fileLock;
  int fd = -1;
  std::string home;  // the HOME the file was opened under
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t size = 0;  // as far as this process knows
  unsigned linesSinceLook = 0;
  // Set by the watch (or after every line when there is none): the path is
  // checked before the next line.
  std::atomic<bool> suspect{false};
  std::atomic<std::uint64_t> wakes{0};
  platform::PathWatch* watch = nullptr;  // made with the first file
  std::atomic<bool> watching{false};     // false again if the watch breaks
};

// Never destroyed: a thread may log while the process ends, and the watch
// thread sleeps on it until then.
LogFile& logFile() {
  static LogFile* file = new LogFile;
  return *file;
}

void watchLoop(LogFile& f) {
  platform::nameThisThread("log-watch");
  while (f.watch->wait()) {
    f.suspect.store(true, std::memory_order_release);
    f.wakes.fetch_add(1, std::memory_order_release);
  }
  // The watch broke: every line checks the path from now on.
  f.watching.store(false, std::memory_order_release);
  f.suspect.store(true, std::memory_order_release);
}

const char* currentHome() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

void closeFile(LogFile& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

// True while the path still names the open file.
bool pathStillNamesFile(const LogFile& f) {
  struct stat st {};
  return ::stat(f.path.c_str(), &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode &&
         st.st_nlink > 0;
}

// Opens the file at the usual place under the state root; the state root is
// made (and the predecessor's folder moved into place) only when that
// fails: making each of its folders for every line would cost more than the
// line. The watch is pointed at the file just opened.
void openFile(LogFile& f) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  f.home = currentHome();
  f.path = joinPath(userConfigBase(), "ZANTO/Sorvane/zanto_sorvane.log");
  f.fd = ::open(f.path.c_str(), kFlags, 0600);
  if (f.fd < 0) {
    if (!ensureStateRoot()) return;
    f.path = stateRootDir() + "/zanto_sorvane.log";
    f.fd = ::open(f.path.c_str(), kFlags, 0600);
    if (f.fd < 0) return;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    closeFile(f);
    return;
  }
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.size = static_cast<std::size_t>(st.st_size);
  f.linesSinceLook = 0;
  if (!f.watch) {
    f.watch = new platform::PathWatch;
    if (f.watch->usable()) {
      f.watching.store(true, std::memory_order_release);
      std::thread(watchLoop, std::ref(f)).detach();
    }
  }
  // A change between the open and the watch is caught by looking once more.
  f.suspect.store(false, std::memory_order_relaxed);
  if (f.watching.load(std::memory_order_acquire)) {
    f.watch->watch(f.path, f.home);
    if (!pathStillNamesFile(f)) f.suspect.store(true, std::memory_order_relaxed);
  }
}

// The full file becomes the older one, replacing the one before.
void rotate(LogFile& f) {
  ::rename(f.path.c_str(), (f.path + ".1").c_str());
  closeFile(f);
  openFile(f);
}

// Appends one finished line (with its line feed); the caller holds
// f.fileLock.
// A line that cannot be written is dropped: the log never fails a request.
void appendToFile(LogFile& f, std::string_view withNewline) {
  if (f.fd >= 0 &&
      (f.home != currentHome() ||
       (f.suspect.exchange(false, std::memory_order_acquire) && !pathStillNamesFile(f))))
    closeFile(f);
  if (f.fd < 0) openFile(f);
  if (f.fd < 0) return;
  if (f.size + withNewline.size() > kLogFileLimit || ++f.linesSinceLook >= kLinesBetweenChecks) {
    struct stat st {};
    if (::fstat(f.fd, &st) == 0) f.size = static_cast<std::size_t>(st.st_size);
    f.linesSinceLook = 0;
    if (f.size + withNewline.size() > kLogFileLimit) {
      rotate(f);
      if (f.fd < 0) return;
    }
  }
  if (writeFully(f.fd, withNewline) != 0) {
    closeFile(f);  // opened anew for the next line
    return;
  }
  f.size += withNewline.size();
  if (!f.watching.load(std::memory_order_relaxed)) f.suspect.store(true, std::memory_order_relaxed);
}

}  // namespace

namespace {

// Lines come in bursts: the text of the current second is kept.
std::string_view timestampText() {
  thread_local std::time_t shownAt = -1;
  thread_local char shown[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != shownAt) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &local);
    shownAt = now;
  }
  return std::string_view(shown, length);
}

}  // namespace

std::string logTimestamp() {
  return std::string(timestampText());
}

namespace {

// No control character and nothing beyond ASCII; eight bytes at a time.
bool plainAscii(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, text.data() + i, 8);
    // Below 0x80 each byte is below 0x20 only if taking 0x20 from it borrows,
    // and 0x7f only if adding 1 to it carries into its high bit.
    if (bytes & kHighs) return false;
    if (((bytes - 0x20 * kOnes) | (bytes + kOnes)) & kHighs) return false;
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f) return false;
  }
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

namespace {

bool hasLongText(std::span<const FmtArg> args) {
  for (const auto& a : args)
    if (a.kind() == FmtArg::Kind::Text && a.text().size() > kLogTextLimit) return true;
  return false;
}

// The format filled with the values, appended to out.
void appendLogMessage(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  if (!hasLongText(args)) return appendFormatted(out, format, args);
  std::vector<std::string> clipped;
  clipped.reserve(args.size());
  std::vector<FmtArg> copy(args.begin(), args.end());
  for (auto& a : copy) {
    if (a.kind() != FmtArg::Kind::Text || a.text().size() <= kLogTextLimit) continue;
    clipped.push_back(clipForLog(a.text()));
    a = FmtArg(std::string_view(clipped.back()));
  }
  appendFormatted(out, format, copy);
}

// The line is made in a buffer of the thread's own, kept for its next line.
std::string& lineBuffer() {
  thread_local std::string line;
  return line;
}

// Writes the line in `line`: the message from `start` on is made safe
// first (control characters escaped), then the line goes out.
void writeLine(std::string& line, std::size_t start) {
  if (!plainAscii(std::string_view(line).substr(start))) {
    std::string escaped = escapeControls(std::string_view(line).substr(start));
    line.resize(start);
    line += escaped;
  }
  line += '\n';
  LogFile& f = logFile();
  std::unique_lock output(f.outputLock);
  writeFully(STDOUT_FILENO, line);
  std::lock_guard file(f.fileLock);
  output.unlock();
  addToRing(std::string_view(line).substr(0, line.size() - 1));
  appendToFile(f, line);
}

std::size_t startLine(std::string& line) {
  line = timestampText();
  line += " [ZANTO SORVANE] ";
  return line.size();
}

}  // namespace

std::string formatLogMessage(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  appendLogMessage(out, format, args);
  return out;
}

void logLine(std::string_view message) {
  std::string& line = lineBuffer();
  const std::size_t start = startLine(line);
  line += message;
  writeLine(line, start);
}

void logFormatted(std::string_view format, std::span<const FmtArg> args) {
  std::string& line = lineBuffer();
  const std::size_t start = startLine(line);
  appendLogMessage(line, format, args);
  writeLine(line, start);
}

void appendUILog(const std::string& line) {
  LogFile& f = logFile();
  std::lock_guard guard(f.fileLock);
  addToRing(line);
  appendToFile(f, line + "\n");
}

std::uint64_t logFileWakes() {
  return logFile().wakes.load(std::memory_order_acquire);
}

std::optional<std::vector<std::string>> guiLogs() {
  UIRing& r = ring();
  std::shared_lock guard(r.lock);
  if (r.lines.empty()) return std::nullopt;
  return std::vector<std::string>(r.lines.begin(), r.lines.end());
}

}  // namespace zanto
