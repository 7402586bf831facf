#pragma once
// News of mounts and unmounts on Linux: the signals udisks2 sends on the
// system D-Bus when a file system comes or goes (InterfacesAdded,
// InterfacesRemoved) or its mount points change (PropertiesChanged of
// Filesystem.MountPoints), and udisks itself starting or ending. They are
// received on a thread of their own that sleeps until one comes.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/glib_util.h"
#include "platform/volume_events.h"

namespace zanto::platform::freedesktop {

// Whether one signal (its member name and parameters) may have moved a
// mount point.
bool udisksSignalMovesMounts(std::string_view member, GVariant* parameters);

class UdisksVolumeEvents final : public VolumeEvents {
 public:
  UdisksVolumeEvents() : bus_(G_BUS_TYPE_SYSTEM, "system D-Bus") {}
  ~UdisksVolumeEvents() override;

  std::vector<std::string> mountFolders() override { return {}; }
  // The system bus is joined on the listening thread; while it cannot be
  // reached, the thread tries again every few seconds and logs the loss once.
  Result<std::string> listen(std::function<void()> changed) override;

 private:
  void run();
  bool subscribe();
  void scheduleRetry();
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* member, GVariant* parameters, gpointer self);
  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer self);

  BusLink bus_;
  std::function<void()> changed_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  ObjectPtr<GDBusConnection> connection_;
  std::vector<guint> subscriptions_;
  gulong closedHandler_ = 0;
  bool lost_ = false;
  std::thread thread_;
};

}  // namespace zanto::platform::freedesktop
