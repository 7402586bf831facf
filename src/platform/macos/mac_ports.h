#pragma once
// The macOS implementation of every port: the tools of a Mac (diskutil,
// security, osascript, open, launchctl, ioreg, sysctl, sw_vers), at the
// places the Mac's layout gives them.
#include <memory>

#include "platform/macos/mac_layout.h"
#include "platform/ports.h"

namespace zanto::platform::macos {

// Made once by the program, before anything reaches a port, and kept while
// the ports are installed.
class MacPorts {
 public:
  explicit MacPorts(MacLayout mac);
  ~MacPorts();
  MacPorts(const MacPorts&) = delete;
  MacPorts& operator=(const MacPorts&) = delete;

  Ports ports() const;

 private:
  std::unique_ptr<RemovableDrives> drives_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<DesktopShell> desktop_;
  std::unique_ptr<LoginAutostart> autostart_;
  std::unique_ptr<HardwareDescription> hardware_;
  std::unique_ptr<VolumeEvents> volumeEvents_;
};

}  // namespace zanto::platform::macos
