#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zanto {

// n bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);

// n decimal digits; each is its random byte modulo 10. Fatal when the random
// source fails: no weaker value is ever produced.
std::string randomDigits(std::size_t n);

// 32 random bytes as 64 lower-case hexadecimal digits; fatal like randomDigits.
std::string randomToken();

// HMAC-SHA-256 of message under key, as 64 lower-case hexadecimal digits.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// 1.5 KB, 16.0 GB, 999 B; decimal units.
std::string humanSize(std::int64_t bytes);

// White space collapsed to single blanks, trimmed, cut to limit code points.
std::string clipText(std::string_view text, std::size_t limit);

// Writes the prompt, reads one line from standard input, trims it.
std::string promptLine(std::string_view prompt);

// The same, but nothing when standard input ended (or failed) before any
// byte of the line arrived, so callers can tell a closed console from an
// empty answer.
std::optional<std::string> promptLineOrEnd(std::string_view prompt);

// Overwrites a buffer that held a secret.
void wipe(std::string& secret);

}  // namespace zanto
