#include "platform/macos/mac_ports.h"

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
  explicit MacDrives(MacLayout mac) : mac_(std::move(mac)) {}
  Result<std::vector<drive>> list() override { return diskutil::listDrives({}); }
  std::vector<scanMount> scanMounts(const std::optional<std::vector<drive>>* listed) override {
    return listed ? diskutil::scanMounts({}, mac_.volumes(), *listed)
                  : diskutil::scanMounts({}, mac_.volumes());
  }
  Status checkMount(const drive& d) override { return diskutil::checkMount(d, {}); }
  Result<std::vector<diskVolume>> volumes(const drive& d) override {
    return diskutil::diskVolumes(d, {});
  }
  FormatResult erase(const drive& d) override { return diskformat::formatMacDrive(d, {}); }
  std::string macVolumesFolder() override { return mac_.volumes(); }

 private:
  MacLayout mac_;
};

// A Mac mounts every volume as a folder of /Volumes: watching that folder
// tells of every mount and unmount.
class MacVolumeEvents final : public VolumeEvents {
 public:
  explicit MacVolumeEvents(MacLayout mac) : mac_(std::move(mac)) {}
  std::vector<std::string> mountFolders() override { return {mac_.volumes()}; }
  Result<std::string> listen(std::function<void()>) override { return std::string(); }

 private:
  MacLayout mac_;
};

}  // namespace

MacPorts::MacPorts(MacLayout mac)
    : drives_(std::make_unique<MacDrives>(mac)),
      secrets_(std::make_unique<Keychain>(mac)),
      desktop_(std::make_unique<MacDesktop>(mac)),
      autostart_(std::make_unique<LaunchAgent>()),
      hardware_(std::make_unique<MacHardware>(mac)),
      volumeEvents_(std::make_unique<MacVolumeEvents>(mac)) {}

MacPorts::~MacPorts() = default;

Ports MacPorts::ports() const {
  return Ports{.osName = "darwin",
               .secureStoreLabel = "macOS Keychain",
               .thisMachine = "ce Mac",
               .drives = drives_.get(),
               .secrets = secrets_.get(),
               .desktop = desktop_.get(),
               .autostart = autostart_.get(),
               .hardware = hardware_.get(),
               .volumeEvents = volumeEvents_.get(),
               .extraTrustAnchors = {}};  // the system's alone
}

}  // namespace zanto::platform::macos
