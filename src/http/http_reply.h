#pragma once
// The writer a handler sees, and the bytes of the reply it makes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace zanto::http {

// Headers, one status, body collected whole: the reply goes out in one
// write once the handler is done.
class BufferedWriter : public ResponseWriter {
 public:
  explicit BufferedWriter(std::function<std::shared_ptr<PendingReply>()> deferrer)
      : deferrer_(std::move(deferrer)) {}
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  std::size_t write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return data.size();
  }
  void flush() override {}
  std::shared_ptr<PendingReply> defer() override {
    if (!pending_) pending_ = deferrer_();
    return pending_;
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  const std::shared_ptr<PendingReply>& pending() const { return pending_; }

 private:
  std::function<std::shared_ptr<PendingReply>()> deferrer_;
  std::shared_ptr<PendingReply> pending_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Status line, header and body of a reply, for one write: two small writes
// would meet the peer's delayed acknowledgement. Content-Length is the
// body's; Connection says close (HTTP/1.1) or keep-alive (HTTP/1.0) as the
// connection will do; a HEAD reply and a 1xx, 204 or 304 carry no body.
std::string replyBytes(int status, const Headers& headers, std::string_view body, unsigned version,
                       bool closeAfter, bool isHead);

}  // namespace zanto::http
