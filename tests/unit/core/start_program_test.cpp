#include "core/start_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/threads_named.h"

namespace zanto {
namespace {

// A zombie still answers kill(pid, 0); a reaped child does not.
bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(StartProgram, ExitedProgramsAreCollected) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 12; ++i) {
    auto pid = startProgram("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(pid) << pid.error().message;
    pids.push_back(*pid);
  }
  // A bare name without a slash can be started too.
  auto pid = startProgram("true", {});
  ASSERT_TRUE(pid) << pid.error().message;
  pids.push_back(*pid);

  // Collection may come some time after the exit, so the check repeats every 20 ms for up to 20 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto allReaped = [&] {
    for (pid_t p : pids)
      if (!reaped(p)) return false;
    return true;
  };
  while (!allReaped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(allReaped()) << "zombies left behind";
}

using testing::threadsNamed;

// However many programs run, one thread waits for them all, and it is gone
// once they have ended.
TEST(StartProgram, OneThreadWaitsForEveryProgram) {
  using namespace std::chrono_literals;
  std::vector<pid_t> pids;
  for (int i = 0; i < 6; ++i) {
    auto pid = startProgram("/bin/sh", {"-c", "sleep 1"});
    ASSERT_TRUE(pid) << pid.error().message;
    pids.push_back(*pid);
  }
  EXPECT_EQ(threadsNamed("reaper"), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((!reaped(pids.back()) || threadsNamed("reaper") > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  for (pid_t p : pids) EXPECT_TRUE(reaped(p));
  EXPECT_EQ(threadsNamed("reaper"), 0u) << "the waiting thread stays after the last program";
}

TEST(StartProgram, FailureToStart) {
  auto missing = startProgram("/nonexistent/zanto-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "fork/exec /nonexistent/zanto-program: no such file or directory");
}

// An opener that finds no application ends at once with a failing status;
// one that waits for the application it started is left to it.
TEST(StartProgram, AWatchedStartReportsAFailingEndWithinItsGrace) {
  using namespace std::chrono_literals;
  struct Case {
    const char* script;
    const char* error;  // empty: started well
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      {"sleep 5", ""},
  };
  for (const auto& c : cases) {
    const auto begun = std::chrono::steady_clock::now();
    Status s = startProgramWatched("/bin/sh", {"-c", c.script}, 1500ms);
    EXPECT_EQ(s ? std::string() : s.error().message, c.error) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s) << "never longer than its grace";
  }
  Status missing = startProgramWatched("/nonexistent/opener", {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fork/exec /nonexistent/opener: no such file or directory");
}

}  // namespace
}  // namespace zanto
