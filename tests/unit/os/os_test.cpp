#include "os/os.h"
#include "os/paths.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace zanto::platform {
namespace {

std::string nameGivenTo(const char* name) {
  std::string seen;
  std::thread([&] {
    nameThisThread(name);
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  return seen;
}

// Linux refuses names past 15 bytes outright; clipped, a long name still
// tells the thread apart in ps and in the benchmarks.
TEST(ThreadName, ShortNamesKeptWholeLongOnesClipped) {
  struct Case {
    const char* given;
    const char* seen;
  } cases[] = {
      {"bridge", "bridge"},
      {"key-sweeper", "key-sweeper"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-of-twenty-two", "a-name-of-twent"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameGivenTo(c.given), c.seen) << c.given;
}

// A reinstall replaces the file under a running agent: the path it was
// started by still names the program, where the link to its image says
// "(deleted)".
TEST(ExecutablePath, ThePathTheProgramWasStartedByOutlivesAReinstall) {
  struct Case {
    const char* startedAs;
    const char* imageLink;
    const char* path;
  } cases[] = {
      {"/home/alice/.local/bin/zanto_sorvane-linux",
       "/home/alice/.local/bin/zanto_sorvane-linux (deleted)",
       "/home/alice/.local/bin/zanto_sorvane-linux"},
      {"build/zanto_sorvane-linux", "/work/build/zanto_sorvane-linux", "build/zanto_sorvane-linux"},
      {"/usr/bin/zanto", "/opt/zanto/zanto", "/usr/bin/zanto"},
      {"/dev/fd/3", "/opt/zanto/zanto (deleted)", "/opt/zanto/zanto"},
      {"", "/opt/zanto/zanto", "/opt/zanto/zanto"},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startedExecutable(c.startedAs, c.imageLink), c.path) << c.startedAs;
}

}  // namespace
}  // namespace zanto::platform
