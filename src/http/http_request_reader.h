#pragma once
// Reading one HTTP/1.1 request from bytes as they arrive, with a bound on
// everything it keeps: no socket here, so the server and the fuzz target
// share the same code.
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/http_server.h"

namespace zanto::http {

struct ReadLimits {
  std::size_t headerBytes = 1 << 20;  // request line and header fields
  std::size_t chunkLineBytes = 4096;  // one chunk-size line with its extensions
  std::size_t trailerBytes = 16384;   // the trailer section after a chunked body
};

class RequestReader {
 public:
  explicit RequestReader(ReadLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from the front of data; returns how many bytes it used. Bytes not
  // used must be offered again in the next call; offered with nothing more
  // behind them, they are left waiting and 0 is returned.
  // Stops after the header so that the body limit can be set.
  std::size_t put(std::string_view data);

  bool headerDone() const;
  bool done() const;
  // The 4xx status that answers a request that cannot be read; 0 while none.
  int errorStatus() const;

  // Bytes of body kept for the handler; the rest is read and dropped.
  void keepBody(std::size_t limit);

  Request& request();
  unsigned version() const;
  bool keepAlive() const;
  bool expectsContinue() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The status line and header of an error reply that closes the connection.
std::string closingErrorReply(int status);

}  // namespace zanto::http
