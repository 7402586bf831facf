#include "http/http_conventions.h"

#include <boost/beast/core/string.hpp>
#include <boost/url.hpp>
#include <chrono>

#include "core/log.h"
#include "core/pairing_record.h"
#include "core/text.h"

namespace zanto::http {

void statusWriter::writeHeader(int code) {
  // A status of 0 means none was set yet. The first one wins, and a later call does not reach the
  // inner writer, so the record and the reply agree.
  if (status != 0) return;
  status = code;
  inner_.writeHeader(code);
}

std::size_t statusWriter::write(std::string_view data) {
  // A body with no status before it implies 200, which must reach the inner writer ahead of the
  // bytes.
  if (status == 0) {
    status = 200;
    inner_.writeHeader(200);
  }
  std::size_t n = inner_.write(data);
  bytes += n;
  return n;
}

namespace {

// What an open dashboard asks over and over: its state, its log, its
// change events, and the health probe with which it watches the agent
// while a request is open (its token header tells it from a second launch's
// probe, which is logged).
bool isDashboardPoll(const Request& r) {
  if (r.path == "/v1/gui-health") return !r.headerView("X-ZANTO-GUI-Token").empty();
  return r.path == "/v1/gui-state" || r.path == "/v1/gui-logs" || r.path == "/v1/gui-events";
}

}  // namespace

namespace {

// Exactly one Host header must be present, matched without regard to case. With none the count
// stays 0 and the answer is false; a second one ends the loop even if both name the loopback.
bool singleLoopbackHost(const Request& r) {
  int hosts = 0;
  for (const auto& [name, value] : r.headers.items())
    if (boost::beast::iequals(name, "host") && (++hosts > 1 || !loopbackHost(value))) return false;
  return hosts == 1;
}

}  // namespace

bool loopbackHost(std::string_view host) {
  using boost::beast::iequals;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (iequals(host, name)) return true;
    // The port suffix has 6 characters, so "localhost:47960" is 9 + 6 = 15 long and matches, while
    // "localhost:80" fails on length. The size test also keeps both substr calls in range.
    if (host.size() == name.size() + 6 && iequals(host.substr(0, name.size()), name) &&
        host.substr(name.size()) == ":47960")
      return true;
  }
  return false;
}

Handler requestLog(Handler mux) {
  return [mux = std::move(mux)](ResponseWriter& inner, const Request& r) {
    const auto start = std::chrono::steady_clock::now();
    statusWriter w(inner);
    const std::string origin = r.header("Origin");
    if (!singleLoopbackHost(r)) {
      writePlainError(w, 403, "Host refused\n");
      logf("HTTP %s %q origin=%q status=%d duration=%s", r.method, r.path, origin, w.status,
           formatDurationMillis(std::chrono::steady_clock::now() - start));
      return;
    }
    if (!cors(w, r)) {
      if (w.status == 0) w.status = 204;
      logf("HTTP %s %q origin=%q status=%d duration=%s", r.method, r.path, origin, w.status,
           formatDurationMillis(std::chrono::steady_clock::now() - start));
      return;
    }
    mux(w, r);
    if (isDashboardPoll(r)) return;
    if (w.pending) {
      w.pending->whenWritten(
          [method = r.method, path = r.path, origin, start](int status, std::size_t bytes) {
            logf("HTTP %s %q origin=%q status=%d bytes=%d duration=%s", method, path, origin,
                 status, bytes, formatDurationMillis(std::chrono::steady_clock::now() - start));
          });
      return;
    }
    if (w.status == 0) w.status = 200;
    logf("HTTP %s %q origin=%q status=%d bytes=%d duration=%s", r.method, r.path, origin, w.status,
         w.bytes, formatDurationMillis(std::chrono::steady_clock::now() - start));
  };
}

bool cors(ResponseWriter& w, const Request& r) {
  const std::string_view origin = r.headerView("Origin");
  // Two routes admit any non-empty origin, so a page that is not paired yet can reach them;
  // elsewhere the origin must be paired.
  const bool admitted = (!origin.empty() && (r.path == "/v1/status" || r.path == "/v1/pair")) ||
                        isPairedOrigin(origin);
  if (admitted) {
    Headers& h = w.header();
    // The origin is echoed back, so the reply differs per origin and Vary tells caches to keep
    // them apart.
    h.set("Access-Control-Allow-Origin", origin);
    h.set("Vary", "Origin");
    h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Content-Type, X-Zanto-Key-Token");
    h.set("Access-Control-Allow-Private-Network", "true");
  }
  // Other methods go on to the route even when not admitted; without the headers above, a browser
  // withholds the reply from the page.
  if (r.method != "OPTIONS") return true;
  if (admitted) {
    w.writeHeader(204);
  } else {
    writePlainError(w, 403, "Origin refused\n");
  }
  return false;
}

namespace {

bool originMayPair(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return false;
  if (u.has_userinfo()) return false;
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") return false;
  const std::string scheme = toLowerAscii(u.scheme());
  if (scheme == "https") return true;
  std::string host(u.encoded_host());
  // An IPv6 host comes with its brackets, which must go before the comparison with "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  host = toLowerAscii(trimSpace(host));
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

}  // namespace

bool validOrigin(std::string_view text) {
  // A page asks with the same origin again and again: the last answer is kept.
  thread_local std::string lastText;
  thread_local bool lastAnswer = false;
  // Tells an empty text from no answer yet, as lastText starts out empty. Each thread keeps its
  // own three values, so no lock is needed.
  thread_local bool known = false;
  if (known && text == lastText) return lastAnswer;
  lastAnswer = originMayPair(text);
  lastText.assign(text);
  known = true;
  return lastAnswer;
}

std::string jsonBody(const OJson& value) {
  std::string body = encodeJSON(value);
  body += '\n';
  return body;
}

void writeJSONBody(ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(body);
}

void writeJSON(ResponseWriter& w, int status, const OJson& value) {
  writeJSONBody(w, status, jsonBody(value));
}

void fail(ResponseWriter& w, int status, std::string_view message) {
  OJson body = OJson::object();
  body["error"] = std::string(message);
  body["ok"] = false;
  writeJSON(w, status, body);
}

void fail(ResponseWriter& w, int status, const Error& err) {
  fail(w, status, err.message);
}

void writePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another content type from the text.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
}

}  // namespace zanto::http
