#include "core/util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/text.h"
#include "core/text_format.h"

namespace zanto {
namespace {

[[noreturn]] void fatalRandom(const Error& err) {
  std::string msg = "fatal: " + err.message + "\n";
  (void)::write(STDERR_FILENO, msg.data(), msg.size());
  // _Exit runs no static destructors or exit handlers; the message has already gone out through
  // write, so it does not depend on a stdio buffer being flushed.
  std::_Exit(1);
}

}  // namespace

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fail(std::string("random source unavailable: ") + buf);
  }
  return out;
}

std::string randomDigits(std::size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) fatalRandom(bytes.error());
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('0' + static_cast<unsigned char>((*bytes)[i]) % 10);
  wipe(*bytes);
  return out;
}

std::string randomToken() {
  auto bytes = randomBytes(32);
  if (!bytes) fatalRandom(bytes.error());
  std::string out = hexLower(*bytes);
  wipe(*bytes);
  return out;
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  std::string out = hexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

std::string humanSize(std::int64_t bytes) {
  if (bytes < 1) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at TB, the last entry of kUnits, so 5e15 gives 5000.0 TB. For 1536000 two divisions
  // leave 1.536, shown as 1.5 MB.
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return sprintf("%d %s", bytes, kUnits[0]);
  return sprintf("%.1f %s", value, kUnits[unit]);
}

std::string clipText(std::string_view text, std::size_t limit) {
  std::string noNul;
  noNul.reserve(text.size());
  for (char c : text)
    if (c != '\0') noNul.push_back(c);
  // Collapse runs of white space into single blanks.
  std::string joined;
  std::size_t i = 0;
  bool pendingBlank = false;
  while (i < noNul.size()) {
    auto [r, len] = decodeUtf8(std::string_view(noNul).substr(i));
    bool space = isUnicodeSpace(r) && !(r == kUtf8Invalid && len == 1);
    if (space) {
      // A blank is only noted here and written before the next visible text, so white space at
      // either end vanishes: "  a \n b " becomes "a b".
      pendingBlank = !joined.empty();
    } else {
      if (pendingBlank) joined.push_back(' ');
      pendingBlank = false;
      joined.append(noNul, i, len);
    }
    i += len;
  }
  // Count code points; cut only when over the limit.
  std::size_t count = 0;
  for (std::size_t k = 0; k < joined.size();) {
    k += decodeUtf8(std::string_view(joined).substr(k)).second;
    ++count;
  }
  if (count <= limit) return joined;
  std::string out;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < joined.size() && taken < limit; ++taken) {
    auto [r, len] = decodeUtf8(std::string_view(joined).substr(k));
    appendUtf8(out, r);
    k += len;
  }
  return out;
}

std::optional<std::string> promptLineOrEnd(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only an end before the first byte counts as closed input; a last line without a line feed
      // is still returned, and a bare line feed gives an empty string.
      if (line.empty()) return std::nullopt;
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  return std::string(trimSpace(line));
}

std::string promptLine(std::string_view prompt) {
  return promptLineOrEnd(prompt).value_or(std::string());
}

void wipe(std::string& secret) {
  // OPENSSL_cleanse is not optimised away as a plain memset could be. It must come before clear,
  // which sets the size to zero.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace zanto
