#include "platform/mount_list.h"

#include <sys/stat.h>

#include "core/text.h"

namespace zanto {

void MountList::add(std::string_view driveID, std::string_view mount) {
  std::string_view trimmed = trimSpace(mount);
  if (trimmed.empty()) return;
  // A folder that exists under its exact name keeps it ("KEYS " is not
  // "KEYS"); anything else is trimmed.
  struct stat st {};
  const std::string exact(mount);
  if (exact != trimmed && ::stat(exact.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) trimmed = mount;
  std::string cleaned = cleanPath(trimmed);
  if (!taken_.insert(cleaned).second) return;
  list_.push_back(scanMount{std::string(driveID), std::move(cleaned)});
}

}  // namespace zanto
