#pragma once
// The layers every local request passes (request log, CORS, the browser
// guard) and the JSON reply envelope.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/http_server.h"

namespace zanto::http {

inline constexpr std::string_view kTokenHeader = "X-Zanto-Key-Token";

// Records the status and byte count of one reply.
class statusWriter : public ResponseWriter {
 public:
  explicit statusWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override;
  std::size_t write(std::string_view data) override;
  void flush() override { inner_.flush(); }
  std::shared_ptr<PendingReply> defer() override {
    if (!pending) pending = inner_.defer();
    return pending;
  }

  int status = 0;
  std::shared_ptr<PendingReply> pending;  // set when the handler parked the request
  std::size_t bytes = 0;

 private:
  ResponseWriter& inner_;
};

// Outer handler: the Host check, CORS, then the route multiplexer, then one
// log line (when a parked request is answered, for those).
Handler requestLog(Handler mux);

// True when the Host header names this agent on the loopback: 127.0.0.1,
// localhost or [::1], with or without the agent's port. Anything else is a
// page reached under a name of its own that resolves here (DNS rebinding).
bool loopbackHost(std::string_view host);

// True when the request goes on to its route; false when answered here.
bool cors(ResponseWriter& w, const Request& r);

bool validOrigin(std::string_view text);

void writeJSON(ResponseWriter& w, int status, const OJson& value);
// What writeJSON sends as the body of value: its text and a line feed, for
// a reply that never changes to be made once.
std::string jsonBody(const OJson& value);
// writeJSON with its body made already (jsonBody).
void writeJSONBody(ResponseWriter& w, int status, std::string_view body);
void fail(ResponseWriter& w, int status, const Error& err);
void fail(ResponseWriter& w, int status, std::string_view message);

// Plain-text reply with the headers of an HTTP error page.
void writePlainError(ResponseWriter& w, int status, std::string_view text);

}  // namespace zanto::http
