#include "core/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "core/spawn_attributes.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "platform/os.h"

extern char** environ;

namespace zanto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kErrorOutputLimit = 16384;

// Resolves a bare program name against PATH as a shell would.
std::optional<std::string> lookPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
      return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string signalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string out = name ? name : ("signal " + std::to_string(sig));
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
  return out;
}

Error startFailure(const std::string& description) {
  return Error(description + ": ");
}

}  // namespace

CommandResult runCommand(std::string_view program, const std::vector<std::string>& args,
                         const CommandOptions& options) {
  CommandResult result;
  auto resolved = lookPath(program);
  if (!resolved) {
    result.error = startFailure("exec: " + quote(program) + ": executable file not found in $PATH");
    return result;
  }

  int outPipe[2];
  if (int err = platform::closeOnExecPipe(outPipe); err != 0) {
    result.error = startFailure("pipe: " + errnoText(err));
    return result;
  }
  int inPipe[2] = {-1, -1};
  if (int err = options.input ? platform::closeOnExecPipe(inPipe) : 0; err != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    result.error = startFailure("pipe: " + errnoText(err));
    return result;
  }
  int errPipe[2] = {-1, -1};
  if (int err = options.outputOnly ? platform::closeOnExecPipe(errPipe) : 0; err != 0) {
    for (int fd : {outPipe[0], outPipe[1], inPipe[0], inPipe[1]})
      if (fd >= 0) ::close(fd);
    result.error = startFailure("pipe: " + errnoText(err));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  if (options.outputOnly)
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  else
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);

  posix_spawnattr_t attr;
  initChildSpawnAttributes(&attr);

  std::vector<char*> argv;
  std::string argv0(program);
  argv.push_back(argv0.data());
  std::vector<std::string> argCopies(args);
  for (auto& a : argCopies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  if (options.input) ::close(inPipe[0]);
  if (options.outputOnly) ::close(errPipe[1]);
  int errFd = options.outputOnly ? errPipe[0] : -1;
  if (rc != 0) {
    ::close(outPipe[0]);
    if (options.input) ::close(inPipe[1]);
    if (errFd >= 0) ::close(errFd);
    result.error = startFailure("fork/exec " + *resolved + ": " + errnoText(rc));
    return result;
  }

  std::string_view pendingInput = options.input ? std::string_view(*options.input) : "";
  int inFd = options.input ? inPipe[1] : -1;
  if (inFd >= 0 && pendingInput.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  // A child that exits without reading its input must not take this process
  // down: SIGPIPE is held back on this thread and a pending one discarded.
  sigset_t pipeOnly, previousMask;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  const bool maskPipe = inFd >= 0;
  if (maskPipe) ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask);

  const bool hasDeadline = true;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  bool timedOut = false;
  bool outOpen = true;
  char buf[16384];
  while (outOpen) {
    int waitMs = -1;
    if (hasDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    // A closed descriptor (-1) is passed over by poll.
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}, {errFd, POLLIN, 0}};
    int n = ::poll(fds, 3, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(outPipe[0], buf, sizeof buf);
      if (got > 0) {
        result.output.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outOpen = false;
      }
    }
    if (errFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(errFd, buf, sizeof buf);
      if (got > 0) {
        const auto room =
            kErrorOutputLimit - std::min(kErrorOutputLimit, result.errorOutput.size());
        result.errorOutput.append(buf, std::min(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(errFd);
        errFd = -1;
      }
    }
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(inFd, pendingInput.data(), pendingInput.size());
      if (put > 0) pendingInput.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  // What the child wrote to standard error before it closed its output is
  // read; a descendant that keeps it open is not waited for.
  while (errFd >= 0) {
    pollfd ready{errFd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    ssize_t got = ::read(errFd, buf, sizeof buf);
    if (got <= 0) break;
    const auto room = kErrorOutputLimit - std::min(kErrorOutputLimit, result.errorOutput.size());
    result.errorOutput.append(buf, std::min(room, static_cast<std::size_t>(got)));
  }
  if (errFd >= 0) ::close(errFd);
  ::close(outPipe[0]);
  if (maskPipe) {
    sigset_t waiting;
    int sig = 0;
    while (::sigpending(&waiting) == 0 && sigismember(&waiting, SIGPIPE) == 1 &&
           ::sigwait(&pipeOnly, &sig) == 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }

  int status = 0;
  bool reaped = false;
  if (!timedOut && hasDeadline) {
    // The output has closed but the child may live on; the time-out still holds.
    for (;;) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      ::usleep(1000);
    }
  }
  if (!reaped) {
    if (timedOut) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    result.error = Error(std::string(kTimedOut));
    return result;
  }
  std::string description;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return result;
    description = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    description = "signal: " + signalName(WTERMSIG(status));
  } else {
    description = "exit status unknown";
  }
  result.error = Error(description + ": " + std::string(trimSpace(result.output)));
  return result;
}

}  // namespace zanto
