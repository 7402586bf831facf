#include "media/drives.h"

#include "platform/ports.h"

namespace zanto {
namespace {

constexpr std::string_view kDriveGone = "removable drive not found or no longer removable";

}  // namespace

OJson toJson(const drive& d) {
  OJson j = OJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  if (!d.Serial.empty()) j["serial"] = d.Serial;
  j["size"] = d.Size;
  j["size_human"] = d.SizeHuman;
  if (!d.Mount.empty()) j["mount"] = d.Mount;
  return j;
}

Result<drive> findDrive(std::string_view id) {
  auto drives = platform::drives().list();
  if (!drives) return fail(drives.error());
  for (auto& d : *drives)
    if (d.ID == id) return std::move(d);
  return fail(ErrorKind::NotFound, std::string(kDriveGone));
}

}  // namespace zanto
