// Key files come from removable media anyone can hand over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portable_key/crypto.h"
#include "portable_key/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zanto::safeKeyFilename(text);
  (void)zanto::ownerHintFromFilename(text);
  (void)zanto::decodeB64u(text);
  // The three calls above take any text; decrypting and encoding need a decoded payload, so other
  // input ends here. Their results are dropped, as the run looks for crashes alone.
  auto payload = zanto::decodePortablePayload(text);
  if (!payload) return 0;
  (void)zanto::decryptPrivateKey(std::string(32, '\x01'), *payload);
  (void)zanto::encodePortableDocument(*payload);
  return 0;
}
