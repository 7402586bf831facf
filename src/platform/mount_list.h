#pragma once
// A list of volumes to search for keys, as every platform builds it.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/removable_drives.h"

namespace zanto {

// A scan list under construction: a mount path is trimmed, dropped when
// empty, cleaned lexically and dropped when already taken.
class MountList {
 public:
  void add(std::string_view driveID, std::string_view mount);
  std::vector<scanMount> take() { return std::move(list_); }

 private:
  std::set<std::string> taken_;
  std::vector<scanMount> list_;
};

}  // namespace zanto
