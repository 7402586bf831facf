#include "platform/os.h"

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

}  // namespace
}  // namespace zanto::platform
