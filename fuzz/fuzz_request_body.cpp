// Request bodies and origins from any local process: decoding must never
// crash or throw, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "http/http_conventions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zanto::http::validOrigin(text);
  auto doc = zanto::decodeFirstJSONValue(text);
  if (!doc) return 0;
  zanto::MemberReader reader(*doc);
  (void)reader.text("origin");
  (void)reader.textList("accepted_keys");
  (void)reader.integer("version");
  (void)zanto::encodeJSON(*doc);
  return 0;
}
