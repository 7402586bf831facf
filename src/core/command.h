#pragma once
// Child processes with a time-out and their standard output and standard
// error collected together, in the order produced.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zanto {

// Time-outs by purpose, for runs whose caller has no figure of its own. A
// dialog waits for the user, so it may wait long, but never for ever.
inline constexpr std::chrono::milliseconds kNotificationTimeout{10'000};
inline constexpr std::chrono::milliseconds kKeychainTimeout{30'000};
inline constexpr std::chrono::milliseconds kDialogTimeout{15 * 60'000};
inline constexpr std::chrono::milliseconds kMobileDialogTimeout{100000};

// The message of a run killed at its time-out (kind TimedOut).
inline constexpr std::string_view kTimedOut = "operation timed out";

// The run's data whatever its end, beside its outcome: the error is
// kTimedOut of kind TimedOut for a run killed at its time-out, else
// "exit status N: <trimmed output>", "signal: killed: ..." or the failure
// to start it.
struct CommandResult {
  std::string output;  // whole combined output, untrimmed
  Status outcome;
  // The status of a program that exited by itself (0 included); nothing when
  // it could not start, was killed at its time-out or ended by a signal.
  std::optional<int> exitStatus;
  std::string errorOutput;  // standard error, with outputOnly (its first 16 KiB)
  bool ok() const { return outcome.has_value(); }
};

// Every run has a time-out: there is no way to build options without one.
struct CommandOptions {
  explicit CommandOptions(std::chrono::milliseconds limit) : timeout(limit) {}
  CommandOptions(std::chrono::milliseconds limit, std::optional<std::string> stdinText)
      : timeout(limit), input(std::move(stdinText)) {}

  std::chrono::milliseconds timeout;  // the child is killed when it passes
  std::optional<std::string> input;   // standard input; empty when absent
  // Standard output alone, for a program that answers there and chats on
  // standard error (a dialog's toolkit warnings are no part of an answer);
  // standard error is kept apart, in errorOutput, where it tells why a
  // dialog never showed.
  bool outputOnly = false;
};

// A program named without a slash is looked up in PATH.
CommandResult runCommand(std::string_view program, const std::vector<std::string>& args,
                         const CommandOptions& options);

inline CommandResult command(std::chrono::milliseconds timeout, std::string_view program,
                             const std::vector<std::string>& args) {
  return runCommand(program, args, CommandOptions(timeout));
}

}  // namespace zanto
