#include "core/start_program.h"

#include <fcntl.h>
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

#include "core/spawn_attributes.h"
#include "core/sys_error.h"

extern char** environ;

namespace zanto {
namespace {

// How a watched program ended, once it has.
struct Ending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<int> status;
};

// Each started program gets a thread that blocks in waitpid on that one pid:
// it never wakes until the program ends, and never waits on "any child",
// which would steal the exits that the command runner waits for.
void reapWhenDone(pid_t pid, std::shared_ptr<Ending> ending = nullptr) {
  try {
    std::thread([pid, ending] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!ending) return;
      {
        std::lock_guard lock(ending->mutex);
        ending->status = status;
      }
      ending->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program stays a zombie until the agent ends.
  }
}

Result<pid_t> spawnDetached(std::string_view program, const std::vector<std::string>& args);

}  // namespace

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
