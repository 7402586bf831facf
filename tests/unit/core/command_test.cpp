#include "core/command.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zanto {
namespace {

using namespace std::chrono_literals;

TEST(Command, OutputStatusAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::optional<std::string> error;
    std::optional<int> exitStatus;
  };
  const Case cases[] = {
      {{"-c", "printf 'out'; printf 'err' >&2; printf 'out2'"}, "outerrout2", std::nullopt, 0},
      {{"-c", "echo boom; exit 3"}, "boom\n", "exit status 3: boom", 3},
      {{"-c", "  printf '  padded \\n\\n'; exit 1"}, "  padded \n\n", "exit status 1: padded", 1},
      {{"-c", "exit 2"}, "", "exit status 2: ", 2},
      {{"-c", "kill -9 $$"}, "", "signal: killed: ", std::nullopt},
      // The output closes before the child ends: its end is waited for.
      {{"-c", "echo early; exec >/dev/null 2>&1; sleep 0.2; exit 4"},
       "early\n",
       "exit status 4: early",
       4},
  };
  for (const auto& c : cases) {
    auto r = command(5s, "sh", c.args);
    EXPECT_EQ(r.output, c.output) << c.args[1];
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.args[1];
    EXPECT_TRUE(r.ok() || r.outcome.error().kind != ErrorKind::TimedOut) << c.args[1];
    EXPECT_EQ(!r.ok(), c.error.has_value()) << c.args[1];
    if (!r.ok() && c.error) {
      EXPECT_EQ(r.outcome.error().message, *c.error);
    }
  }
}

// A dialog answers on standard output and its toolkit warns on standard
// error: the answer alone is read.
TEST(Command, OutputOnlyLeavesTheErrorsOut) {
  CommandOptions opts(5s);
  opts.outputOnly = true;
  auto r = runCommand("sh", {"-c", "printf 'warning: no dconf\n' >&2; printf 'the answer'"}, opts);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "the answer");
  EXPECT_EQ(r.errorOutput, "warning: no dconf\n") << "kept apart";
  auto failed = runCommand("sh", {"-c", "echo oops >&2; exit 1"}, opts);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.outcome.error().message, "exit status 1: ");
  EXPECT_EQ(failed.errorOutput, "oops\n") << "why it failed";
  // A flood of warnings is kept to its first 16 KiB and read to its end.
  auto flood =
      runCommand("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' w >&2; echo done"}, opts);
  EXPECT_EQ(flood.output, "done\n");
  EXPECT_EQ(flood.errorOutput, std::string(16384, 'w'));
}

TEST(Command, TimeOutKillsAndKeepsOutput) {
  auto r = command(300ms, "sh", {"-c", "echo started; exec sleep 20"});
  EXPECT_EQ(r.output, "started\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.outcome.error().message, "operation timed out");
  // A child that closes its output but lives on is still bound by the time-out.
  auto quiet = command(300ms, "sh", {"-c", "exec >/dev/null 2>&1; sleep 20"});
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.outcome.error().message, "operation timed out");
  EXPECT_EQ(quiet.outcome.error().kind, ErrorKind::TimedOut);
  EXPECT_FALSE(quiet.exitStatus);
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every way a run ends gives back every descriptor it opened.
TEST(Command, NoRunLeavesADescriptorOpen) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  const std::size_t before = openDescriptors();
  CommandOptions fed(2s, std::string(100000, 'x'));
  for (int i = 0; i < 3; ++i) {
    command(2s, "true", {});
    command(100ms, "sh", {"-c", "exec sleep 5"});
    command(1s, "/nonexistent/tool", {});
    runCommand("true", {}, fed);
    runCommand("wc", {"-c"}, fed);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Command, MissingProgramAndStandardInput) {
  auto missing = command(1s, "zanto-no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.outcome.error().message,
            "exec: \"zanto-no-such-tool\": executable file not found in $PATH: ");
  auto absent = command(1s, "/nonexistent/tool", {});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.outcome.error().message,
            "fork/exec /nonexistent/tool: no such file or directory: ");

  // Without input, standard input is empty; with input, the child reads it.
  EXPECT_EQ(command(2s, "cat", {}).output, "");
  CommandOptions opts(5s);
  opts.input = std::string(200000, 'x');
  auto fed = runCommand("wc", {"-c"}, opts);
  EXPECT_EQ(fed.output.find("200000"), 0u);
  // A child that never reads its input costs only its own run.
  auto ignored = runCommand("true", {}, opts);
  EXPECT_TRUE(ignored.ok());
}

}  // namespace
}  // namespace zanto
