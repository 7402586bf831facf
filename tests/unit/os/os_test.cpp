#include "os/os.h"
#include "os/paths.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

#if defined(__GLIBC__)
// Defined only where a sanitizer's runtime is linked in.
extern "C" __attribute__((weak)) void __asan_init();
extern "C" __attribute__((weak)) void __tsan_init();

// The heaps glibc keeps in this process.
int heapsNow() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at) ++heaps;
  std::free(text);
  return heaps;
}

// The heaps glibc keeps once `threads` threads have each allocated at the
// same moment, in a child process (the setting holds for a process).
int heapsAfterThreads(bool shared, int threads) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (shared) shareOneHeap();
    std::barrier together(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
      running.emplace_back([&] {
        void* p = std::malloc(4000);
        together.arrive_and_wait();
        std::free(p);
      });
    for (auto& t : running) t.join();
    ::_exit(heapsNow());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Threads that come and go (request lanes, short tasks) would otherwise each
// keep an arena and the pages it touched.
TEST(OneHeap, ThreadsAllocatingAtOnceShareTheOneHeap) {
  if (&__asan_init || &__tsan_init) GTEST_SKIP() << "a sanitizer's allocator keeps no glibc heaps";
  // The child starts with the heaps of this process: only a fresh one shows.
  if (heapsNow() > 1) GTEST_SKIP() << "earlier tests of this process made heaps; run it alone";
  EXPECT_GT(heapsAfterThreads(false, 6), 1);  // what glibc does by itself
  EXPECT_EQ(heapsAfterThreads(true, 6), 1);
}
#endif

}  // namespace
}  // namespace zanto::platform
