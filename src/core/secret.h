#pragma once
// A PIN, an unlock key, a device token: bytes that must not outlive their use.
// A Secret owns them, can be moved but never copied, and overwrites every
// byte it ever held (OpenSSL's cleanse) before giving its memory back, so no
// exit path of a caller needs care.
#include <cstddef>
#include <string>
#include <string_view>

namespace zanto {

class Secret {
 public:
  Secret() = default;
  // Takes the text over; whatever the source string still holds afterwards
  // (a short string is copied, not moved) is overwritten.
  explicit Secret(std::string&& bytes) noexcept;
  static Secret copyOf(std::string_view bytes);

  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Appends one byte; growing moves the bytes to a larger buffer and
  // overwrites the old one.
  void push_back(char c);
  // Overwrites and empties.
  void clear();

 private:
  std::string bytes_;
};

// Overwrites the whole buffer of a string, spare capacity included, and
// empties it.
void wipeAll(std::string& text);

}  // namespace zanto
