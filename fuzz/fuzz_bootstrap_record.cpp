// Bootstrap files are picked up from Downloads and Desktop: whatever lies
// there is decoded, and a record accepted must carry a normalised origin.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/bootstrap_record.h"
#include "core/rfc3339.h"
#include "settings/server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = zanto::parseBootstrapRecord(text)) {
    auto origin = zanto::normalizeServerURL(r->ServerURL);
    if (!origin || *origin != r->ServerURL) std::abort();
    (void)zanto::bootstrapExpired(*r, std::chrono::system_clock::now());
  }
  (void)zanto::parseRFC3339(text);
  return 0;
}
