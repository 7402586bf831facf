/*
 * Builds a complete reply in one string: status line, the handler's headers, the framing headers
 * decided here, a blank line and the body.
 */
#include "http/http_reply.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>

namespace zanto::http {

namespace {

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void appendNumber(std::string& out, std::size_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

std::string replyBytes(int status, const Headers& headers, std::string_view body, unsigned version,
                       bool closeAfter, bool isHead) {
  namespace bhttp = boost::beast::http;
  using boost::beast::iequals;
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // HEAD is kept apart from this test, because its reply still states the length of the body it
  // leaves out.
  const bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  // Only a reservation: each header line adds 4 bytes for ": " and the line end, and 64 covers the
  // fixed parts. A low estimate costs a reallocation, not bytes.
  const std::size_t size = 64 + reason.size() + (bodyAllowed && !isHead ? body.size() : 0) +
                           headers.textBytes() + 4 * headers.size();

  std::string out;
  out.reserve(size);
  out += "HTTP/";
  // The version is two digits in one number: 11 gives "1.1" and 10 gives "1.0".
  appendNumber(out, version / 10);
  out += '.';
  appendNumber(out, version % 10);
  out += ' ';
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  out += reason;
  out += "\r\n";
  // A Content-Length set by the handler survives only where no body is allowed, as on a 304.
  for (const auto& [k, v] : headers.items()) {
    // The length is the body's, and the connection's fate is ours to say.
    if (iequals(k, "Connection") || (bodyAllowed && iequals(k, "Content-Length"))) continue;
    out += k;
    out += ": ";
    out += trimBlanks(v);
    out += "\r\n";
  }
  if (bodyAllowed) {
    out += "Content-Length: ";
    appendNumber(out, body.size());
    out += "\r\n";
  }
  // HTTP/1.1 stays open by default and HTTP/1.0 closes, so only a departure from the default is
  // spelled out.
  if (version >= 11 && closeAfter) out += "Connection: close\r\n";
  if (version < 11 && !closeAfter) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (bodyAllowed && !isHead) out += body;
  return out;
}

}  // namespace zanto::http
