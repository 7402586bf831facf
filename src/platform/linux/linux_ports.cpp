#include "platform/linux/linux_ports.h"

#include "os/paths.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/linux_hardware.h"
#include "platform/linux/secret_service.h"
#include "platform/linux/udisks.h"
#include "platform/linux/udisks_watch.h"
#include "platform/linux/xdg_autostart.h"

namespace zanto::platform::freedesktop {

Ports ports() {
  chooseConfigBase(ConfigBaseRule::xdgConfig);
  static UdisksDrives drives;
  static SecretServiceStore secrets;
  static LinuxDesktop desktop;
  static XdgAutostart autostart;
  static LinuxHardware hardware;
  static UdisksVolumeEvents volumeEvents;
  return Ports{.osName = "linux",
               .secureStoreLabel = "Secret Service",
               .thisMachine = "ce poste",
               .drives = &drives,
               .secrets = &secrets,
               .desktop = &desktop,
               .autostart = &autostart,
               .hardware = &hardware,
               .volumeEvents = &volumeEvents,
               .extraTrustAnchors = {}};  // the system's alone
}

}  // namespace zanto::platform::freedesktop
