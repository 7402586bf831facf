#include "core/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/state_dir.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "os/os.h"
#include "os/paths.h"
#include "os/unique_fd.h"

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

// Lines come to the log file in one of two ways. While the log is quiet,
// the line that makes it appends itself to the file at once, with one open,
// write and close, as it always did. Once lines come fast, a writer thread
// takes over: it appends what came in a short while with one open, write
// and close, so a line costs no system call for the file, until a while
// passes with no line. The file is opened by its path for every write, so a
// file moved, removed or replaced meanwhile gives a new file with the next
// lines.
constexpr auto kGather = std::chrono::milliseconds(20);

// Lines within one kGather that still write themselves.
constexpr unsigned kLinesWrittenAtOnce = 8;

// Past this many bytes waiting, the line that crosses it writes them itself
// (a writer held up by a slow disk must not let the batch grow unbounded).
constexpr std::size_t kMostWaiting = 1 << 20;

// A lock held for moments: a waiter tries again for a while before it
// sleeps, since sleeping and being woken cost more than what the holder does.
class BriefLock {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      pause();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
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

// Lines made under one HOME, for the file under that HOME (tests change
// HOME between lines; the agent never does).
struct Batch {
  std::string home;
  std::string base;  // the configuration base under that HOME
  std::string path;  // the log file's usual place there
  std::string bytes;
};

struct LogFile {
  // Standard output first, then the ring and the batch: a line takes the
  // second lock before it lets go of the first, so the next line's write to
  // standard output may run beside this one's copy into the batch, and
  // every line still comes to each in the same order.
  BriefLock outputLock;
  BriefLock batchLock;  // guards what follows, up to writeLock
  Batch current;
  std::vector<Batch> earlier;  // batches of an earlier HOME, oldest first
  bool writerStarted = false;
  bool writerIdle = true;                           // asleep (or not started) until lines come fast
  std::chrono::steady_clock::time_point quietFrom;  // the current kGather
  unsigned quietLines = 0;                          // lines within it
  std::condition_variable_any wake;
  // Held from taking the waiting lines until they are in the file: taken
  // while batchLock is held, so batches reach the file in the order taken.
  std::mutex writeLock;
  Batch writing;  // guarded by writeLock; its buffers are kept for reuse
};

// Never destroyed: a thread may log while the process ends, and the writer
// sleeps on it until then.
LogFile& logFile() {
  static LogFile* file = new LogFile;
  return *file;
}

const char* currentHome() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// Appends one batch's lines to the file at its place, rotating the file
// before a line that would take it past the limit, as a per-line writer
// would. Lines that cannot be written are dropped: the log never fails a
// request.
void appendBatch(const Batch& batch) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  std::string_view bytes = batch.bytes;
  if (bytes.empty()) return;
  std::string path = batch.path;
  platform::UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  if (!fd) {
    // Made (and the predecessor's folder moved into place) only now:
    // looking for each folder before every batch would cost more.
    if (!ensureStateRootIn(batch.base)) return;
    path = stateRootDirIn(batch.base) + "/zanto_sorvane.log";
    fd.reset(::open(path.c_str(), kFlags, 0600));
    if (!fd) return;
  }
  struct stat st {};
  std::size_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  while (!bytes.empty()) {
    std::size_t take = bytes.size();
    if (size + take > kLogFileLimit) {
      // The whole lines that still fit.
      take = 0;
      for (std::size_t end; (end = bytes.find('\n', take)) != std::string_view::npos &&
                            size + end + 1 <= kLogFileLimit;)
        take = end + 1;
      if (take == 0 && size > 0) {
        // The full file becomes the older one, replacing the one before.
        ::rename(path.c_str(), (path + ".1").c_str());
        fd.reset(::open(path.c_str(), kFlags, 0600));
        if (!fd) return;
        size = 0;
        continue;
      }
      if (take == 0) take = bytes.size();
    }
    if (writeFully(fd.get(), bytes.substr(0, take)) != 0) break;
    size += take;
    bytes.remove_prefix(take);
  }
}

// The same with nothing but system calls, after a crash: no rotation.
void appendBatchAfterCrash(const Batch& batch) {
  if (batch.bytes.empty() || batch.path.empty()) return;
  const int fd = ::open(batch.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeFully(fd, batch.bytes);
  ::close(fd);
}

// Takes every waiting line and appends it to the file; `batch` (on
// batchLock) is held on entry and on return, and let go meanwhile.
void writeWaiting(LogFile& f, std::unique_lock<BriefLock>& batch) {
  std::vector<Batch> earlier;
  earlier.swap(f.earlier);
  std::unique_lock writing(f.writeLock);
  std::swap(f.writing, f.current);
  f.current.bytes.clear();
  batch.unlock();
  for (const Batch& b : earlier) appendBatch(b);
  appendBatch(f.writing);
  f.writing.bytes.clear();
  writing.unlock();  // before batchLock, which comes first
  batch.lock();
}

void writerLoop(LogFile& f) {
  platform::nameThisThread("log-writer");
  std::unique_lock batch(f.batchLock);
  for (;;) {
    if (f.current.bytes.empty() && f.earlier.empty()) {
      // A quiet while: lines write themselves again (their count starts
      // anew with the next line, kGather having passed).
      f.writerIdle = true;
      f.wake.wait(batch, [&f] { return !f.writerIdle; });
    }
    writeWaiting(f, batch);
    batch.unlock();
    std::this_thread::sleep_for(kGather);
    batch.lock();
  }
}

// Adds one finished line (with its line feed) to the waiting ones; the
// caller holds f.batchLock.
void addToBatch(LogFile& f, std::unique_lock<BriefLock>& batch, std::string_view withNewline) {
  const char* home = currentHome();
  if (f.current.bytes.empty() || f.current.home != home) {
    if (!f.current.bytes.empty()) {
      f.earlier.push_back(std::move(f.current));
      f.current = Batch{};
    }
    f.current.home = home;
    f.current.base = userConfigBase();
    f.current.path = joinPath(f.current.base, "ZANTO/Sorvane/zanto_sorvane.log");
  }
  f.current.bytes += withNewline;
  if (f.writerIdle) {
    const auto now = std::chrono::steady_clock::now();
    if (now - f.quietFrom >= kGather) {
      f.quietFrom = now;
      f.quietLines = 0;
    }
    if (++f.quietLines <= kLinesWrittenAtOnce) return writeWaiting(f, batch);
    f.writerIdle = false;
    if (!f.writerStarted) {
      f.writerStarted = true;
      std::thread(writerLoop, std::ref(f)).detach();
      std::atexit(flushLog);  // a process that ends by returning from main
    }
    f.wake.notify_one();
  } else if (f.current.bytes.size() >= kMostWaiting) {
    writeWaiting(f, batch);
  }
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
  std::unique_lock batch(f.batchLock);
  output.unlock();
  addToRing(std::string_view(line).substr(0, line.size() - 1));
  addToBatch(f, batch, line);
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
  std::unique_lock batch(f.batchLock);
  addToRing(line);
  addToBatch(f, batch, line + "\n");
}

void flushLog() {
  LogFile& f = logFile();
  std::unique_lock batch(f.batchLock);
  writeWaiting(f, batch);
}

namespace {

// After a crash nothing may allocate, and a lock may be held by the thread
// that crashed: the locks are tried for a moment and the waiting lines go
// out with plain system calls, or not at all.
template <class Lock>
bool tryForAMoment(Lock& lock) {
  for (int i = 0; i < 200; ++i) {
    if (lock.try_lock()) return true;
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

void writeWaitingAfterCrash() {
  LogFile& f = logFile();
  if (!tryForAMoment(f.batchLock)) return;
  if (tryForAMoment(f.writeLock)) {
    // Emptied, not freed: written once even if a second signal follows.
    for (Batch* b = f.earlier.data(); b != f.earlier.data() + f.earlier.size(); ++b) {
      appendBatchAfterCrash(*b);
      b->bytes.clear();
    }
    appendBatchAfterCrash(f.current);
    f.current.bytes.clear();
    f.writeLock.unlock();
  }
  f.batchLock.unlock();
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousAction[NSIG];

void onCrash(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  writeWaitingAfterCrash();
  // Whoever handled the signal before takes it from here: a fault happens
  // again on return, a signal sent by someone is sent again.
  ::sigaction(sig, &previousAction[sig], nullptr);
  errno = saved;
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

void keepLogThroughExits() {
  // Ending signals are taken by a thread of their own, which writes the
  // waiting lines and then ends the process by the same signal.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending] {
    platform::nameThisThread("signals");
    int sig = 0;
    while (::sigwait(&ending, &sig) != 0) {
    }
    flushLog();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();

  std::set_terminate([] {
    writeWaitingAfterCrash();
    std::abort();
  });
  struct sigaction action {};
  action.sa_sigaction = onCrash;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kCrashSignals) ::sigaction(sig, &action, &previousAction[sig]);
}

std::optional<std::vector<std::string>> guiLogs() {
  UIRing& r = ring();
  std::shared_lock guard(r.lock);
  if (r.lines.empty()) return std::nullopt;
  return std::vector<std::string>(r.lines.begin(), r.lines.end());
}

}  // namespace zanto
