#pragma once
// Errors travel as values. The message is shown verbatim to the web page, the
// server, the dashboard or a dialog, so it is the whole of an error; callers
// that must act differently on a failure branch on its kind, never its text.
#include <expected>
#include <string>
#include <utility>

namespace zanto {

enum class ErrorKind {
  Other,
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
