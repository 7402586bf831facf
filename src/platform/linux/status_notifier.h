#pragma once
// The agent's tray icon on a Linux desktop, by the StatusNotifierItem
// protocol (KDE, GNOME with the AppIndicator extension, Xfce, Cinnamon): an
// item on the session bus, registered with the desktop's
// org.kde.StatusNotifierWatcher, with a com.canonical.dbusmenu menu. The same
// connection watches the session bus itself: when it closes, the desktop
// session has ended.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/desktop_shell.h"

namespace zanto::platform::freedesktop {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// One picture of the icon, as IconPixmap carries it: ARGB32 pixels, each in
// network byte order (A, R, G, B), row by row.
struct IconImage {
  int width = 0;
  int height = 0;
  std::string argb;
};

// The icon for a state at each size a panel asks for: the Z of ZANTO, green
// online, grey offline, orange degraded, and green with a red mark when a PIN
// is wanted.
std::vector<IconImage> trayIcon(HostState state);

// The menu, one row per item; the root is id 0 and holds the rest.
enum class MenuAction { None, OpenDashboard, Offline15, Offline60, Offline240, Online, Quit };
struct MenuItem {
  std::int32_t id = 0;
  std::int32_t parent = 0;
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = true;
  bool visible = true;
  MenuAction action = MenuAction::None;
};
std::vector<MenuItem> trayMenu(const HostStatus& status);

// What clicking the item asks for.
void runMenuAction(MenuAction action, const HostActions& actions);

// The tooltip's two texts: the state's title and the detail.
struct TrayTexts {
  std::string title;
  std::string body;
};
TrayTexts trayTooltip(const HostStatus& status);

// The host: a thread of its own with a GLib main loop, its own connection to
// the session bus, the item and its menu exported there, registered with the
// watcher whenever one is (or comes) on the bus.
class StatusNotifierHost {
 public:
  StatusNotifierHost() = default;
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;
  ~StatusNotifierHost();

  // Fails when the session bus cannot be reached; started twice, the second
  // does nothing.
  Status start(const HostActions& actions);
  // From any thread; the item shows it at once.
  void show(const HostStatus& status);
  // Takes the item off the bus and ends the thread, waiting at most `timeout`.
  void stop(std::chrono::milliseconds timeout);

  struct Loop;  // the state the host thread alone touches

 private:
  std::mutex mutex_;  // loop_ between show() and stop()
  Loop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace zanto::platform::freedesktop
