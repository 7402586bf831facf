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

#include "core/spawn_attributes.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "core/text_format.h"
#include "os/os.h"

extern char** environ;

namespace zanto {
namespace {

using Clock = std::chrono::steady_clock;

// Resolves a bare program name against PATH as a shell would.
std::optional<std::string> lookPath(std::string_view program) {
  // A name with a slash is used as given, without a check here; a bad path shows up later as a
  // spawn error.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty entry means the current directory: with "/usr/bin::/bin" the second candidate is
    // "./" and the program.
    std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    struct stat st {};
    // Any of the three execute bits is enough, and the regular-file test keeps out directories,
    // which usually carry those bits too.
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
  // Adding 32 lowers an ASCII capital, so "Killed" reads as "signal: killed" in the final message.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
  return out;
}

Error startFailure(const std::string& description) {
  return Error(description + ": ");
}

using platform::UniqueFd;

// A started child and the ends of its pipes that this process holds.
struct Child {
  pid_t pid = -1;
  UniqueFd output;  // its standard output (and error, unless outputOnly)
  UniqueFd input;   // its standard input, while there is input to give
  UniqueFd errors;  // its standard error, kept apart with outputOnly
  UniqueFd exited;  // readable once it has ended; empty where unsupported
};

// Enough of a dialog's standard error to tell why it showed no window.
constexpr std::size_t kErrorOutputLimit = 16384;

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (int err = platform::closeOnExecPipe(fds); err != 0)
    return fail(startFailure("pipe: " + errnoText(err)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts the program with standard input from `input` (or /dev/null) and
// its output into a pipe of its own.
Result<Child> spawnChild(const std::string& resolved, std::string_view program,
                         const std::vector<std::string>& args, const CommandOptions& options) {
  auto out = makePipe();
  if (!out) return fail(out.error());
  std::optional<Pipe> in;
  if (options.input) {
    auto made = makePipe();
    if (!made) return fail(made.error());
    in = std::move(*made);
  }
  std::optional<Pipe> err;
  if (options.outputOnly) {
    auto made = makePipe();
    if (!made) return fail(made.error());
    err = std::move(*made);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in)
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  if (err)
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  else
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  initChildSpawnAttributes(&attr);

  std::string argv0(program);
  std::vector<std::string> argCopies(args);
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (auto& a : argCopies) argv.push_back(a.data());
  argv.push_back(nullptr);

  Child child;
  const int rc = ::posix_spawn(&child.pid, resolved.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(startFailure("fork/exec " + resolved + ": " + errnoText(rc)));
  // The child holds its own copies of these ends now.
  child.output = std::move(out->read);
  if (err) child.errors = std::move(err->read);
  if (in && !options.input->empty()) {
    child.input = std::move(in->write);
    ::fcntl(child.input.get(), F_SETFL, ::fcntl(child.input.get(), F_GETFL) | O_NONBLOCK);
  }
  child.exited = platform::childExitDescriptor(child.pid);
  return child;
}

// Holds SIGPIPE back on this thread while input is written, so that a child
// that exits without reading it cannot take this process down; a SIGPIPE
// raised meanwhile is discarded.
class PipeSignalHeld {
 public:
  explicit PipeSignalHeld(bool hold) : held_(hold) {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    if (held_) ::pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  ~PipeSignalHeld() {
    if (!held_) return;
    sigset_t waiting;
    int sig = 0;
    while (::sigpending(&waiting) == 0 && sigismember(&waiting, SIGPIPE) == 1 &&
           ::sigwait(&pipeOnly_, &sig) == 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  bool held_;
  sigset_t pipeOnly_, previous_;
};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
}

void appendErrorOutput(std::string& errors, const char* data, std::size_t size) {
  const std::size_t room = kErrorOutputLimit - std::min(kErrorOutputLimit, errors.size());
  errors.append(data, std::min(room, size));
}

// Gives the child its input and collects its output (and, kept apart, its
// standard error) until the output closes (true) or the deadline passes
// (false). The pipes are closed either way.
bool pumpUntil(Child& child, std::string_view input, Clock::time_point deadline,
               CommandResult& result) {
  PipeSignalHeld held(static_cast<bool>(child.input));
  char buf[16384];
  while (child.output) {
    if (Clock::now() >= deadline) break;
    // A closed descriptor (-1) is passed over by poll.
    pollfd fds[3] = {{child.output.get(), POLLIN, 0},
                     {child.input.get(), POLLOUT, 0},
                     {child.errors.get(), POLLIN, 0}};
    const int n = ::poll(fds, 3, millisecondsUntil(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(child.output.get(), buf, sizeof buf);
      if (got > 0)
        result.output.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        child.output.reset();
    }
    if (child.errors && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(child.errors.get(), buf, sizeof buf);
      if (got > 0)
        appendErrorOutput(result.errorOutput, buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        child.errors.reset();
    }
    if (child.input && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(child.input.get(), input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) child.input.reset();
    }
  }
  const bool closed = !child.output;
  // What the child wrote to standard error before it closed its output is
  // read; a descendant that keeps it open is not waited for.
  while (child.errors) {
    pollfd ready{child.errors.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    const ssize_t got = ::read(child.errors.get(), buf, sizeof buf);
    if (got <= 0) break;
    appendErrorOutput(result.errorOutput, buf, static_cast<std::size_t>(got));
  }
  child.output.reset();
  child.input.reset();
  child.errors.reset();
  return closed;
}

// Waits for the child to end until the deadline, or kills it at once when
// `killNow`; past the deadline it is killed. Its wait status, or nothing when
// it was killed. The child is reaped in every case. Without an exit
// descriptor (a kernel older than pidfd) the wait has no deadline.
std::optional<int> reapUntil(Child& child, bool killNow, Clock::time_point deadline) {
  bool ended = false;
  if (!killNow) {
    // A closed output does not mean an ended child: the wait is for its end.
    ended = !child.exited;
    while (!ended && Clock::now() < deadline) {
      pollfd fd{child.exited.get(), POLLIN, 0};
      const int n = ::poll(&fd, 1, millisecondsUntil(deadline));
      if (n > 0) ended = true;
      if (n < 0 && errno != EINTR) ended = true;  // no way to wait: reap as it comes
    }
  }
  if (!ended) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.exited.reset();
  if (!ended) return std::nullopt;
  return status;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
  return "exit status unknown";
}

}  // namespace

CommandResult runCommand(std::string_view program, const std::vector<std::string>& args,
                         const CommandOptions& options) {
  CommandResult result;
  auto resolved = lookPath(program);
  if (!resolved) {
    result.outcome =
        fail(startFailure("exec: " + quote(program) + ": executable file not found in $PATH"));
    return result;
  }
  auto child = spawnChild(*resolved, program, args, options);
  if (!child) {
    result.outcome = fail(child.error());
    return result;
  }
  const Clock::time_point deadline = Clock::now() + options.timeout;
  const std::string_view input = options.input ? std::string_view(*options.input) : "";
  const bool closed = pumpUntil(*child, input, deadline, result);
  const std::optional<int> status = reapUntil(*child, !closed, deadline);
  if (!status) {
    result.outcome = fail(ErrorKind::TimedOut, std::string(kTimedOut));
    return result;
  }
  if (WIFEXITED(*status)) result.exitStatus = WEXITSTATUS(*status);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return result;
  result.outcome = fail(describeStatus(*status) + ": " + std::string(trimSpace(result.output)));
  return result;
}

}  // namespace zanto
