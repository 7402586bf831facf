#include "media/erase.h"

#include <string_view>

#include "platform/ports.h"

namespace zanto {
namespace {

constexpr std::string_view kTooSmall =
    "support trop petit : ZANTO refuse d'effacer un media de moins de 64 MB";
constexpr std::string_view kTooLarge = "drive too large; ZANTO refuses media above 4 TB";

}  // namespace

Status checkFormatSize(const drive& d) {
  if (d.Size < kFormatMinBytes) return fail(std::string(kTooSmall));
  if (d.Size > kFormatMaxBytes) return fail(std::string(kTooLarge));
  return {};
}

FormatResult formatDrive(const drive& d) {
  if (auto size = checkFormatSize(d); !size) return FormatResult{{}, size};
  return platform::drives().erase(d);
}

}  // namespace zanto
