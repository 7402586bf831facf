#include "platform/macos/mac_ports.h"

#include "os/paths.h"
#include "platform/macos/disk_format.h"
#include "platform/macos/diskutil.h"
#include "platform/macos/keychain.h"
#include "platform/macos/launch_agent.h"
#include "platform/macos/mac_desktop.h"
#include "platform/macos/mac_hardware.h"

namespace zanto::platform::macos {
namespace {

class MacDrives final : public RemovableDrives {
 public:
  Result<std::vector<drive>> list() override { return diskutil::listDrives({}); }
  std::vector<scanMount> scanMounts(const std::optional<std::vector<drive>>* listed) override {
    return listed ? diskutil::scanMounts({}, *listed) : diskutil::scanMounts({});
  }
  Status checkMount(const drive& d) override { return diskutil::checkMount(d, {}); }
  Result<std::vector<diskVolume>> volumes(const drive& d) override {
    return diskutil::diskVolumes(d, {});
  }
  FormatResult erase(const drive& d) override { return diskformat::formatMacDrive(d, {}); }
};

// A Mac mounts every volume as a folder of /Volumes: watching that folder
// tells of every mount and unmount.
class MacVolumeEvents final : public VolumeEvents {
 public:
  std::vector<std::string> mountFolders() override { return {platform::macPath("/Volumes")}; }
  Result<std::string> listen(std::function<void()>) override { return std::string(); }
};

}  // namespace

Ports ports() {
  static MacDrives drives;
  static Keychain keychain;
  static MacDesktop desktop;
  static LaunchAgent autostart;
  static MacHardware hardware;
  static MacVolumeEvents volumeEvents;
  return Ports{.osName = "darwin",
               .secureStoreLabel = "macOS Keychain",
               .thisMachine = "ce Mac",
               .drives = &drives,
               .secrets = &keychain,
               .desktop = &desktop,
               .autostart = &autostart,
               .hardware = &hardware,
               .volumeEvents = &volumeEvents};
}

}  // namespace zanto::platform::macos
