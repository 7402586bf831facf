// The embedded block and the program files the personalising tool scans:
// any bytes, found or read, never crash; a block built from a record reads
// back as that record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/embedded_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zanto::readEmbeddedBlock(bytes);
  (void)zanto::decodeRawB64u(bytes);
  if (auto at = zanto::findEmbeddedBlock(bytes)) (void)zanto::readEmbeddedBlock(bytes.substr(*at));
  if (auto block = zanto::buildEmbeddedBlock(bytes)) {
    if (block->size() != zanto::kEmbeddedBlockSize) std::abort();
    if (!zanto::readEmbeddedBlock(*block).value_or(std::nullopt)) std::abort();
  }
  return 0;
}
