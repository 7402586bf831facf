#include "app/program.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/wiring.h"
#include "core/log.h"
#include "core/short_tasks.h"
#include "core/start_program.h"
#include "dashboard/tray_feed.h"
#include "desktop/desk_lane.h"
#include "os/os.h"

namespace zanto {

int runProgram(int argc, char** argv, const platform::Ports& ports) {
  platform::shareOneHeap();
  keepLogThroughExits();
  // A peer that goes away mid-reply must cost only its own connection.
  ::signal(SIGPIPE, SIG_IGN);
  // Many browser tabs and long polls each hold a connection: use the whole
  // descriptor allowance the system grants.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  platform::installPorts(ports);
  std::vector<std::string> args(argv, argv + argc);
  StartupHooks hooks = builtSubsystems();
  const AgentEnd end = runAgentToEnd(args, hooks);
  bool joined = !end.threadsLeft;
  if (hooks.stopStarted) joined = hooks.stopStarted() && joined;
  stopHostFeed();
  // What was handed off (a state report, a host asked to quit) may finish
  // within the bound; a task still waiting then is given up on.
  joined = shortTasks().stop(WorkerLane::Clock::now() + kShortTaskStopBound) && joined;
  // A notification on its way uses the desktop port, which main frees next.
  joined = stopDesktopLane(WorkerLane::Clock::now() + kShortTaskStopBound) && joined;
  stopCollectingPrograms();
  flushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  // A thread let go at a dialog still uses what the static destructors
  // would free: it ends with the process.
  if (!joined) ::_exit(end.status);
  return end.status;
}

}  // namespace zanto
