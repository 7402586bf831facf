#pragma once
#include <string>

#include "core/json.h"

namespace zanto {

// One key file accepted by a scan.
struct foundKey {
  std::string KeyUID;
  std::string Filename;
  std::string DriveID;
  std::string Mount;
  std::string Path;
  bool Trusted = false;
  std::string OwnerHint;
  std::string PublicHash;
  bool Manual = false;

  bool operator==(const foundKey&) const = default;
};

// Declared order; mount, path, owner_hint and public_hash are left out when
// empty, manual when false.
OJson toJson(const foundKey& key);

}  // namespace zanto
