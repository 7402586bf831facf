#pragma once
// The block devices the running system stands on: those under a mounted
// system path ("/", "/boot", "/home", "/usr", "/var") or a swap area, as the
// kernel tells it (/proc/self/mountinfo, /proc/swaps), and every device they
// are built on, through partitions, device-mapper and loop devices down to
// the whole disks (/sys). Whatever udisks says of such a disk, erasing it
// would take the system with it.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zanto::platform::freedesktop {

// Block device number ("MAJ:MIN") -> what of the system it holds (a mount
// point, or "swap" and the swap area). `root` holds proc/ and sys/: "/" for
// the machine's own, a fixture's folder in tests. A mount table that cannot
// be read is an error, never "no system disk".
Result<std::map<std::string, std::string>> systemBlockDevices(const std::string& root = "/");

// The number ("MAJ:MIN") of a block device named by its /dev path, as /sys
// tells it; empty when there is none.
std::string blockDeviceNumber(std::string_view device, const std::string& root = "/");

}  // namespace zanto::platform::freedesktop
