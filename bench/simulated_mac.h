#pragma once
// The benchmarks' simulated Mac, set up as the black-box tests set it up: a
// home of its own, with the stand-in tools ahead of everything on PATH.
#include <cstdlib>
#include <string>

namespace bench {

// Points HOME at home and puts its simulated Mac's tool folders first on
// PATH, where the agent finds diskutil and launchctl; `macsim init` then
// makes them.
inline void useSimulatedMac(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  const char* inherited = std::getenv("PATH");
  const std::string path = home + "/.macsim/usr/sbin:" + home +
                           "/.macsim/bin:" + (inherited ? inherited : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace bench
