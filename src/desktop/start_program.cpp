/*
 * Starts programs without waiting for them, and collects their exits so that none stays a zombie.
 * startProgram spawns the child with null standard streams and default signal state, then gives
 * its pid to the one shared Reaper, whose background thread polls until the child has ended.
 */
#include "desktop/start_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/sys_error.h"

extern char** environ;

namespace zanto {
namespace {

constexpr std::chrono::milliseconds kReapInterval{250};

// One thread polls the started children with WNOHANG; it never waits on
// "any child", which would steal the exits that the command runner waits for.
class Reaper {
 public:
  void watch(pid_t pid) {
    std::lock_guard guard(mutex_);
    pids_.push_back(pid);
    // The thread starts with the first child, under the mutex, so two concurrent callers cannot
    // start two.
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock guard(mutex_);
    for (;;) {
      wake_.wait(guard, [this] { return !pids_.empty(); });
      // A result of 0 means still running and keeps the pid. ECHILD means there is no such child
      // left to wait for; keeping that pid would have it polled forever.
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
      });
      // Sleeps at most 250 ms between polls, with the mutex released so that watch can add a pid
      // and cut the sleep short. With no children left, the wait above sleeps without polling.
      if (!pids_.empty()) wake_.wait_for(guard, kReapInterval);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool started_ = false;
};

Reaper& reaper() {
  // Never destroyed: the reaper thread may still wait when the process ends.
  static Reaper* r = new Reaper();
  return *r;
}

}  // namespace

Result<pid_t> startProgram(std::string_view program, const std::vector<std::string>& args) {
  std::string path(program);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The agent ignores SIGPIPE for itself; a started program gets the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A blocked-signal mask survives exec, so the child is given an empty one rather than the
  // calling thread's.
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigmask(&attr, &noMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(path);
  copies.insert(copies.end(), args.begin(), args.end());
  // Pointers are taken only once copies is complete, since growing it could move the strings.
  // Program "open" with one argument "x" gives "open", "x", null.
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A name without a slash is looked up in PATH; anything else is used as a path.
  const bool bare = path.find('/') == std::string::npos;
  int rc = bare ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The spawn calls return the error number, so rc is reported rather than errno.
  if (rc != 0) return fail(sysError("fork/exec", path, rc));
  // From here the reaper owns the exit status; once it has collected it, the system may reuse the
  // returned pid.
  reaper().watch(pid);
  return pid;
}

}  // namespace zanto
