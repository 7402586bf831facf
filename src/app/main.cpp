#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/wiring.h"
#include "platform/macos/mac_ports.h"

int main(int argc, char** argv) {
  // A peer that goes away mid-reply must cost only its own connection.
  ::signal(SIGPIPE, SIG_IGN);
  // Many browser tabs and long polls each hold a connection: use the whole
  // descriptor allowance the system grants.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  zanto::platform::installPorts(zanto::platform::macos::ports());
  std::vector<std::string> args(argv, argv + argc);
  int status = zanto::runAgent(args, zanto::builtSubsystems());
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still waiting on a dialog or the server end with the process.
  ::_exit(status);
}
