#pragma once
// Errors travel as values, in one type across the layers. The message is
// shown verbatim to the web page, the server, the dashboard or a dialog;
// callers that must act differently on a failure branch on its kind, never
// its text. An operation whose data matters even when it fails (a tool's
// output) returns that data beside a Status.
#include <expected>
#include <string>
#include <utility>

namespace zanto {

// What a caller may have to do differently about a failure. Set where the
// error is made; an error passed on keeps its kind.
enum class ErrorKind {
  // Nothing to tell apart: the message says it all.
  Other,
  // The desk user dismissed a dialog: its cancel button, the window closed,
  // an empty choice, or a dialog tool that failed without saying more.
  Cancelled,
  // Nothing came back within the time-out: a child process killed at it
  // (the message is kTimedOut, core/command.h), a bus call, a dialog left
  // unanswered until its time passed.
  TimedOut,
  // A dialog waited its whole time-out for the desk, which other dialogs
  // held: it never showed.
  DeskBusy,
  // There was no screen to show a dialog on: it never showed.
  NoWindow,
  // What was named is not there (a drive unplugged or never removable). An
  // item a store does not hold is no error: its read answers nothing.
  NotFound,
  // A file that must not replace anything found its path taken.
  Exists,
  // The system declined what was asked as asked, and may allow it later: a
  // volume that a program still uses is not unmounted.
  Refused,
  // A service that did not answer (a secret store locked, hung or gone): an
  // answer may come later, and nothing may be read as absent meanwhile.
  Unavailable,
  // A file of the agent's own could not be written or read (a full disk, a
  // read-only folder): the agent's failure, not the request's.
  Storage,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}
  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace zanto
