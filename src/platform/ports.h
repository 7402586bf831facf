#pragma once
// The services the agent needs from the operating system, one port each.
// The composition root installs one implementation of each at start, before
// any other thread runs; afterwards they are only read, so no lock.
#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop_shell.h"
#include "platform/hardware_description.h"
#include "platform/login_autostart.h"
#include "platform/removable_drives.h"
#include "platform/secret_store.h"
#include "platform/volume_events.h"

namespace zanto::platform {

struct Ports {
  std::string_view osName;            // "darwin", "linux": what the agent reports
  std::string_view secureStoreLabel;  // where secrets go, as the start line says
  std::string_view thisMachine;       // the desk user's machine in texts: "ce Mac", "ce poste"
  RemovableDrives* drives = nullptr;
  SecretStore* secrets = nullptr;
  DesktopShell* desktop = nullptr;
  LoginAutostart* autostart = nullptr;
  HardwareDescription* hardware = nullptr;
  VolumeEvents* volumeEvents = nullptr;
  // A PEM file of certificate authorities that the HTTPS client trusts
  // beside the system's, named at each request; none when unset.
  std::function<std::string()> extraTrustAnchors;
};

void installPorts(const Ports& ports);

// Each aborts with a message when nothing is installed: a program that
// reaches a port must have chosen its platform first.
std::string_view osName();
std::string_view secureStoreLabel();
std::string_view thisMachine();
RemovableDrives& drives();
SecretStore& secrets();
DesktopShell& desktop();
LoginAutostart& autostart();
HardwareDescription& hardware();
VolumeEvents& volumeEvents();
// The file's path, empty when the program named none.
std::string extraTrustAnchors();

}  // namespace zanto::platform
