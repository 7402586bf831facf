#pragma once
// Errors travel as values. The message is shown verbatim to the web page, the
// server, the dashboard or a dialog, so it is the whole of an error.
#include <expected>
#include <string>
#include <utility>

namespace zanto {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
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
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace zanto
