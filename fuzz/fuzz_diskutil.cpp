// diskutil output is parsed line by line; odd output must only ever yield
// fewer disks, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/macos/diskutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zanto::diskutil::parseExternalList(text);
  (void)zanto::diskutil::parsePartitionNames(text);
  auto info = zanto::diskutil::parseInfo(text);
  (void)zanto::diskutil::parseDiskSize(zanto::diskutil::field(info, "Disk Size"));
  return 0;
}
