#pragma once
// External physical disks as the agent shows and finds them; listing,
// checking and searching them is the drives port's (platform::drives()).
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "platform/removable_drives.h"

namespace zanto {

// id, name, serial (left out when empty), size, size_human, mount (left out
// when empty).
OJson toJson(const drive& d);

// The listed drive whose ID equals id exactly.
Result<drive> findDrive(std::string_view id);

}  // namespace zanto
