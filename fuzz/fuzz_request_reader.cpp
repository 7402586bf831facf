// Raw bytes from any local process, as the server reads them from a
// connection: reading must never crash or throw, every refusal is a 4xx,
// and reading in two pieces gives what reading at once gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_request_reader.h"

namespace {

struct Outcome {
  int status = 0;
  bool done = false;
  std::string body;
  std::size_t used = 0;
};

Outcome readInPieces(std::string_view bytes, std::size_t split) {
  zanto::http::RequestReader reader;
  Outcome out;
  std::string pending;
  for (std::string_view piece : {bytes.substr(0, split), bytes.substr(split)}) {
    pending.append(piece);
    std::size_t n = reader.put(pending);
    if (reader.headerDone()) {
      reader.keepBody(64);
      n += reader.put(std::string_view(pending).substr(n));
    }
    pending.erase(0, n);
    out.used += n;
  }
  out.status = reader.errorStatus();
  out.done = reader.done();
  out.body = reader.request().body;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = readInPieces(bytes, bytes.size());
  const Outcome split = readInPieces(bytes, size == 0 ? 0 : data[0] % size);
  if (whole.status != 0 && (whole.status < 400 || whole.status > 499)) std::abort();
  if (whole.done && (!split.done || whole.body != split.body)) std::abort();
  if (whole.body.size() > 64) std::abort();
  return 0;
}
