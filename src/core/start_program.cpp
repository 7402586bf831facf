#include "core/start_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/spawn_attributes.h"
#include "core/sys_error.h"
#include "os/os.h"

extern char** environ;

namespace zanto {
namespace {

// How a watched program ended, once it has.
struct Ending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<int> status;
};

// One thread collects the exit of every started program: it sits in poll()
// on their exit descriptors and a wake pipe, so nothing wakes while they run,
// and it never waits on "any child", which would steal the exits that the
// command runner waits for. It leaves once no program is left, and the next
// start brings another.
class Reaper {
 public:
  Reaper() { (void)platform::closeOnExecPipe(wakeRead_, wakeWrite_, true); }
  ~Reaper() { stop(); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void watch(pid_t pid, std::shared_ptr<Ending> ending) {
    Watched w{pid, platform::childExitDescriptor(pid), std::move(ending)};
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // the program stays a zombie until the agent ends
    added_.push_back(std::move(w));
    if (running_) return wake();
    // A thread that left did so without the lock: joining it here is short.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] { run(); });
      running_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the next start tries again.
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      wake();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Watched {
    pid_t pid;
    platform::UniqueFd exited;  // empty without pidfd: looked at every second
    std::shared_ptr<Ending> ending;
  };

  void wake() {
    if (wakeWrite_) (void)!::write(wakeWrite_.get(), "w", 1);
  }

  void run() {
    platform::nameThisThread("reaper");
    std::vector<Watched> mine;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& w : added_) mine.push_back(std::move(w));
        added_.clear();
        if (mine.empty() || stopped_) {
          running_ = false;
          return;
        }
      }
      fds.assign(1, {wakeRead_.get(), POLLIN, 0});
      bool blind = !wakeRead_;
      for (const auto& w : mine) {
        fds.push_back({w.exited.get(), POLLIN, 0});
        blind = blind || !w.exited;
      }
      (void)::poll(fds.data(), fds.size(), blind ? 1000 : -1);
      char buf[64];
      while (wakeRead_ && ::read(wakeRead_.get(), buf, sizeof buf) > 0) {
      }
      std::erase_if(mine, [](Watched& w) { return collected(w); });
    }
  }

  static bool collected(Watched& w) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(w.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) return false;
    if (got > 0 && w.ending) {
      {
        std::lock_guard lock(w.ending->mutex);
        w.ending->status = status;
      }
      w.ending->cv.notify_all();
    }
    return true;
  }

  std::mutex mutex_;
  std::vector<Watched> added_;
  bool running_ = false;
  bool stopped_ = false;
  platform::UniqueFd wakeRead_, wakeWrite_;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

void reapWhenDone(pid_t pid, std::shared_ptr<Ending> ending = nullptr) {
  reaper().watch(pid, std::move(ending));
}

Result<pid_t> spawnDetached(std::string_view program, const std::vector<std::string>& args);

}  // namespace

void stopCollectingPrograms() {
  reaper().stop();
}

Result<pid_t> startProgram(std::string_view program, const std::vector<std::string>& args) {
  auto pid = spawnDetached(program, args);
  if (pid) reapWhenDone(*pid);
  return pid;
}

Status startProgramWatched(std::string_view program, const std::vector<std::string>& args,
                           std::chrono::milliseconds grace) {
  auto pid = spawnDetached(program, args);
  if (!pid) return fail(pid.error());
  auto ending = std::make_shared<Ending>();
  reapWhenDone(*pid, ending);
  std::unique_lock lock(ending->mutex);
  if (!ending->cv.wait_for(lock, grace, [&] { return ending->status.has_value(); })) return {};
  const int status = *ending->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return fail("signal: " + name);
  }
  return fail("exit status unknown");
}

namespace {

Result<pid_t> spawnDetached(std::string_view program, const std::vector<std::string>& args) {
  std::string path(program);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  initChildSpawnAttributes(&attr);

  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(path);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const bool bare = path.find('/') == std::string::npos;
  int rc = bare ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError("fork/exec", path, rc));
  return pid;
}

}  // namespace

}  // namespace zanto
