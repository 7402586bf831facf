// server.json is read at every pairing run; a damaged file must only ever
// mean "nothing stored".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/remote_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zanto::parseRemoteConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
