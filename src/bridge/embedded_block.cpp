#include "bridge/embedded_block.h"

#include <array>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "portable_key/key_file.h"

namespace zanto {
namespace detail {

struct EmbeddedBlockImage {
  char bytes[kEmbeddedBlockSize];
};

constexpr EmbeddedBlockImage builtBlock() {
  EmbeddedBlockImage b{};
  std::size_t i = 0;
  for (; i < kEmbeddedMarker.size(); ++i) b.bytes[i] = kEmbeddedMarker[i];
  for (; i < kEmbeddedBlockSize; ++i) b.bytes[i] = '#';
  return b;
}

}  // namespace detail
namespace {

constexpr int b64uValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool paddingByte(char c) {
  return c == '#' || c == '\0';
}

// Whether the 2048 bytes at the start of image have the block's shape: the
// marker, alphabet bytes, then only padding.
bool blockShaped(std::string_view bytes) {
  if (bytes.size() < kEmbeddedBlockSize || !bytes.starts_with(kEmbeddedMarker)) return false;
  std::size_t i = kEmbeddedMarker.size();
  while (i < kEmbeddedBlockSize && b64uValue(bytes[i]) >= 0) ++i;
  while (i < kEmbeddedBlockSize && paddingByte(bytes[i])) ++i;
  return i == kEmbeddedBlockSize;
}

}  // namespace
}  // namespace zanto

// Kept under a plain name so that the link keeps it even before anything
// reads it, and so that a personalised download can be checked with nm.
extern "C" {
extern const zanto::detail::EmbeddedBlockImage zanto_embedded_bootstrap_block;
[[gnu::used]] const zanto::detail::EmbeddedBlockImage zanto_embedded_bootstrap_block =
    zanto::detail::builtBlock();
}

namespace zanto {

std::string_view embeddedBlockBytes() {
  const char* p = zanto_embedded_bootstrap_block.bytes;
  // The bytes may have been rewritten in the file after the build: hide the
  // constant from the optimiser so every read goes to the loaded image.
  __asm__ volatile("" : "+r"(p));
  return {p, kEmbeddedBlockSize};
}

Result<std::string> decodeRawB64u(std::string_view text) {
  if (text.size() % 4 == 1)
    return fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = b64uValue(text[i]);
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<std::optional<remoteBootstrapConfig>> readEmbeddedBlock(std::string_view block) {
  using Found = std::optional<remoteBootstrapConfig>;
  std::string_view rest = block.substr(0, kEmbeddedBlockSize);
  while (!rest.empty() && paddingByte(rest.back())) rest.remove_suffix(1);
  if (rest.size() < kEmbeddedMarker.size() || !rest.starts_with(kEmbeddedMarker)) return Found{};
  rest = trimSpace(rest.substr(kEmbeddedMarker.size()));
  if (rest.empty()) return Found{};
  auto json = decodeRawB64u(rest);
  if (!json) return fail(json.error());
  auto record = parseBootstrapRecord(*json);
  if (!record) return Found{};
  return Found{std::move(*record)};
}

std::optional<remoteBootstrapConfig> loadEmbeddedBootstrapConfig() {
  auto read = readEmbeddedBlock(embeddedBlockBytes());
  if (!read) {
    logf("EMBEDDED BOOTSTRAP DECODE ERROR %q", read.error().message);
    return std::nullopt;
  }
  return std::move(*read);
}

Result<std::string> buildEmbeddedBlock(std::string_view recordJSON) {
  auto record = parseBootstrapRecord(recordJSON);
  if (!record) return fail(record.error());
  auto decoded = decodeWholeJSONValue(recordJSON);
  std::string block(kEmbeddedMarker);
  block += encodeB64u(decoded->dump());
  if (block.size() > kEmbeddedBlockSize)
    return fail("bootstrap record does not fit in the embedded block (" +
                std::to_string(block.size()) + " of " + std::to_string(kEmbeddedBlockSize) +
                " bytes)");
  block.resize(kEmbeddedBlockSize, '#');
  return block;
}

Result<std::size_t> findEmbeddedBlock(std::string_view image) {
  std::optional<std::size_t> found;
  for (std::size_t at = image.find(kEmbeddedMarker); at != std::string_view::npos;
       at = image.find(kEmbeddedMarker, at + 1)) {
    if (!blockShaped(image.substr(at))) continue;
    if (found) return fail("more than one embedded bootstrap block in the program file");
    found = at;
  }
  if (!found) return fail("no embedded bootstrap block in the program file");
  return *found;
}

}  // namespace zanto
