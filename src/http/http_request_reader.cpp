#include "http/http_request_reader.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url.hpp>

#include "core/text.h"

namespace zanto::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's parser with our own storage: header fields go into Headers (the
// stock message type throws on a field of 64 KiB or more), the body is kept
// up to the route's limit and the rest is dropped.
struct RequestReader::Parser : bhttp::basic_parser<true> {
  explicit Parser(ReadLimits l) : limits(l) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(l.headerBytes, UINT32_MAX)));
    body_limit(boost::none);
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    request.method = std::string(method);
    request.target = std::string(target);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (is_header_done()) return;  // trailer fields are read and dropped
    request.headers.add(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    keep(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    keep(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  void keep(beast::string_view body) {
    if (request.body.size() < bodyLimit)
      request.body.append(body.data(), std::min(body.size(), bodyLimit - request.body.size()));
  }

  ReadLimits limits;
  Request request;
  unsigned version = 11;
  std::size_t bodyLimit = 0;
  std::size_t headerUsed = 0;
  // Bytes left waiting by the last call: the parser must not see them again
  // without more behind them (it asserts so in the middle of a last chunk).
  std::size_t waiting = 0;
  int status = 0;
};

RequestReader::RequestReader(ReadLimits limits) : parser_(std::make_unique<Parser>(limits)) {}
RequestReader::~RequestReader() = default;

namespace {

// Letters, digits, "-._~" and "/": a path made of these alone needs no
// decoding.
constexpr auto kPlainPathBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned char c = 'a'; c <= 'z'; ++c) plain[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) plain[c] = true;
  for (unsigned char c = '0'; c <= '9'; ++c) plain[c] = true;
  for (unsigned char c : std::string_view("-._~/")) plain[c] = true;
  return plain;
}();

// The decoded path and the raw query of an origin-form or absolute target.
bool splitTarget(Request& r) {
  // A plain path (no escapes, no query) is its own decoded form.
  const bool plain = r.target.size() > 0 && r.target.front() == '/' &&
                     std::all_of(r.target.begin(), r.target.end(), [](char c) {
                       return kPlainPathBytes[static_cast<unsigned char>(c)];
                     });
  if (plain) {
    r.path = r.target;
    r.rawQuery.clear();
    return true;
  }
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_origin_form(r.target);
  if (!parsed) parsed = boost::urls::parse_absolute_uri(r.target);
  if (!parsed) return false;
  r.path = parsed->path();
  if (r.path.empty()) r.path = "/";
  r.rawQuery = std::string(parsed->encoded_query());
  return true;
}

// What the body phase may hold unused: a chunk-size line until its line end,
// then the trailer section until its blank line.
int bodyPendingStatus(std::string_view pending, const ReadLimits& limits) {
  const bool lineEnded = pending.size() > 2 && pending.find('\n', 2) != std::string_view::npos;
  if (!lineEnded && pending.size() > limits.chunkLineBytes) return 400;
  if (pending.size() > limits.trailerBytes) return 431;
  return 0;
}

}  // namespace

std::size_t RequestReader::put(std::string_view data) {
  Parser& p = *parser_;
  if (p.status != 0 || p.is_done() || data.size() <= p.waiting) return 0;
  p.waiting = 0;
  std::size_t used = 0;
  while (used < data.size() && !p.is_done()) {
    const bool inHeader = !p.is_header_done();
    beast::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (inHeader) p.headerUsed += n;
    if (ec == bhttp::error::need_more) {
      const std::string_view pending = data.substr(used);
      p.waiting = pending.size();
      if (!p.is_header_done()) {
        if (p.headerUsed + pending.size() > p.limits.headerBytes) p.status = 431;
      } else {
        p.status = bodyPendingStatus(pending, p.limits);
      }
      break;
    }
    if (ec) {
      p.status = ec == bhttp::error::header_limit ? 431 : 400;
      break;
    }
    if (inHeader && p.is_header_done()) {
      // Beast bounds each stretch it parses; the whole header is bounded here.
      if (p.headerUsed > p.limits.headerBytes)
        p.status = 431;
      else if (!splitTarget(p.request))
        p.status = 400;
      break;  // the caller sets the body limit first
    }
    if (n == 0) break;
  }
  return used;
}

bool RequestReader::headerDone() const {
  return parser_->status == 0 && parser_->is_header_done();
}

bool RequestReader::done() const {
  return parser_->status == 0 && parser_->is_done();
}

int RequestReader::errorStatus() const {
  return parser_->status;
}

void RequestReader::keepBody(std::size_t limit) {
  parser_->bodyLimit = limit;
}

Request& RequestReader::request() {
  return parser_->request;
}

unsigned RequestReader::version() const {
  return parser_->version;
}

bool RequestReader::keepAlive() const {
  return parser_->keep_alive();
}

bool RequestReader::expectsContinue() const {
  return !parser_->is_done() &&
         toLowerAscii(parser_->request.headers.get("Expect")) == "100-continue";
}

std::string closingErrorReply(int status) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string line = std::to_string(status) + " " + reason;
  return "HTTP/1.1 " + line +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(line.size()) + "\r\n\r\n" + line;
}

}  // namespace zanto::http
