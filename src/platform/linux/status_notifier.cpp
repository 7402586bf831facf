#include "platform/linux/status_notifier.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <memory>

#include "core/log.h"
#include "core/short_tasks.h"
#include "os/os.h"
#include "platform/linux/glib_util.h"
#include "platform/linux/linux_desktop.h"

namespace zanto::platform::freedesktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr std::chrono::milliseconds kRegisterTimeout{5000};

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/>
      <arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// ---------------------------------------------------------------- the icon

struct Rgb {
  double r, g, b;
};
struct Gradient {
  Rgb from, middle, to;
};

// The Z of the dashboard's icon, on a 128-unit square.
constexpr std::array<std::array<double, 2>, 10> kZ = {{{24, 16},
                                                       {104, 16},
                                                       {104, 36},
                                                       {56, 92},
                                                       {104, 92},
                                                       {104, 112},
                                                       {24, 112},
                                                       {24, 92},
                                                       {72, 36},
                                                       {24, 36}}};

bool insideZ(double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = kZ.size() - 1; i < kZ.size(); j = i++) {
    const auto& a = kZ[i];
    const auto& b = kZ[j];
    if ((a[1] > y) != (b[1] > y) && x < (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0]) in = !in;
  }
  return in;
}

Rgb along(const Gradient& g, double t) {
  auto mix = [](Rgb a, Rgb b, double k) {
    return Rgb{a.r + (b.r - a.r) * k, a.g + (b.g - a.g) * k, a.b + (b.b - a.b) * k};
  };
  return t < 0.45 ? mix(g.from, g.middle, t / 0.45) : mix(g.middle, g.to, (t - 0.45) / 0.55);
}

Gradient colours(HostState state) {
  switch (state) {
    case HostState::Offline:
      return {{0xC9, 0xCF, 0xD8}, {0x8A, 0x93, 0xA3}, {0x55, 0x5E, 0x6E}};
    case HostState::Degraded:
      return {{0xFF, 0xD9, 0x8A}, {0xE7, 0x97, 0x12}, {0xA8, 0x5F, 0x00}};
    case HostState::Online:
    case HostState::PinNeeded:
      break;
  }
  return {{0x8D, 0xFF, 0xB0}, {0x31, 0xD8, 0x79}, {0x08, 0x96, 0x53}};
}

IconImage drawIcon(HostState state, int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  const Gradient gradient = colours(state);
  const bool badge = state == HostState::PinNeeded;
  IconImage image{size, size, std::string(static_cast<std::size_t>(size * size * 4), '\0')};
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) * 128.0 / size;
          const double y = (py + (sy + 0.5) / kSamples) * 128.0 / size;
          Rgb c{};
          // The mark of a wanted PIN: a red dot ringed in white, top right.
          const double d = std::hypot(x - 100, y - 28);
          if (badge && d <= 26) {
            c = d <= 20 ? Rgb{0xE5, 0x48, 0x4D} : Rgb{0xFF, 0xFF, 0xFF};
          } else if (insideZ(x, y)) {
            c = along(gradient, (x + y) / 256.0);
          } else {
            continue;
          }
          r += c.r;
          g += c.g;
          b += c.b;
          ++covered;
        }
      }
      if (covered == 0) continue;
      auto* out = &image.argb[static_cast<std::size_t>((py * size + px) * 4)];
      out[0] = static_cast<char>(255 * covered / (kSamples * kSamples));
      out[1] = static_cast<char>(std::lround(r / covered));
      out[2] = static_cast<char>(std::lround(g / covered));
      out[3] = static_cast<char>(std::lround(b / covered));
    }
  }
  return image;
}

const char* statusWord(HostState state) {
  return state == HostState::PinNeeded ? "NeedsAttention" : "Active";
}

}  // namespace

std::vector<IconImage> trayIcon(HostState state) {
  std::vector<IconImage> images;
  for (int size : {16, 22, 24, 32, 48}) images.push_back(drawIcon(state, size));
  return images;
}

std::vector<MenuItem> trayMenu(const HostStatus& s) {
  auto entry = [](std::int32_t id, std::int32_t parent, std::string label, MenuAction action) {
    MenuItem m;
    m.id = id;
    m.parent = parent;
    m.label = std::move(label);
    m.action = action;
    return m;
  };
  auto note = [&](std::int32_t id, std::string label) {
    MenuItem m = entry(id, 0, std::move(label), MenuAction::None);
    m.enabled = false;
    return m;
  };
  auto separator = [](std::int32_t id) {
    MenuItem m;
    m.id = id;
    m.separator = true;
    return m;
  };
  auto shownIf = [](MenuItem m, bool visible) {
    m.visible = visible;
    return m;
  };
  MenuItem root;
  root.parent = -1;
  return {
      root,
      note(1, s.title),
      note(2, s.detail),
      separator(3),
      entry(4, 0, "Ouvrir le tableau de bord", MenuAction::OpenDashboard),
      shownIf(entry(5, 0, "Passer Hors ligne", MenuAction::None), s.networkEnabled),
      entry(51, 5, "Pendant 15 minutes", MenuAction::Offline15),
      entry(52, 5, "Pendant 1 heure", MenuAction::Offline60),
      entry(53, 5, "Pendant 4 heures", MenuAction::Offline240),
      shownIf(entry(6, 0, "Repasser En ligne", MenuAction::Online), !s.networkEnabled),
      separator(7),
      entry(8, 0, "Quitter ZANTO Sorvane", MenuAction::Quit),
  };
}

void runMenuAction(MenuAction action, const HostActions& a) {
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  auto offline = [&](int minutes) {
    if (a.goOffline) a.goOffline(minutes);
  };
  switch (action) {
    case MenuAction::OpenDashboard:
      return call(a.openDashboard);
    case MenuAction::Offline15:
      return offline(15);
    case MenuAction::Offline60:
      return offline(60);
    case MenuAction::Offline240:
      return offline(240);
    case MenuAction::Online:
      return call(a.goOnline);
    case MenuAction::Quit:
      return call(a.quit);
    case MenuAction::None:
      return;
  }
}

TrayTexts trayTooltip(const HostStatus& status) {
  // Some hosts read the body as markup.
  return {validUtf8(status.title), plainMarkup(validUtf8(status.detail))};
}

// ---------------------------------------------------------------- the host

struct StatusNotifierHost::Loop {
  GMainContext* context = nullptr;
  std::atomic<bool> stopping{false};
  std::promise<void> ended;
  ObjectPtr<GDBusConnection> bus;
  GDBusNodeInfo* info = nullptr;
  HostActions actions;
  HostStatus status;
  std::vector<IconImage> icon = trayIcon(HostState::Offline);
  std::vector<IconImage> attention = trayIcon(HostState::PinNeeded);
  std::vector<MenuItem> menu = trayMenu(HostStatus{});
  std::uint32_t revision = 1;
  std::string name;
  std::string watcher;  // its unique name while one is on the bus
  bool nameOwned = false;
  bool waitingLogged = false;
  guint owner = 0, watch = 0, itemObject = 0, menuObject = 0;
  gulong closed = 0;
  GCancellable* calls = g_cancellable_new();  // the registrations on their way

  ~Loop() {
    g_object_unref(calls);
    if (info) g_dbus_node_info_unref(info);
    if (context) g_main_context_unref(context);
  }
};

namespace {

using Loop = StatusNotifierHost::Loop;

GVariant* pixmaps(const std::vector<IconImage>& images) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& image : images)
    g_variant_builder_add(
        &b, "(ii@ay)", image.width, image.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1));
  return g_variant_builder_end(&b);
}

GVariant* tooltip(const HostStatus& status) {
  const TrayTexts texts = trayTooltip(status);
  return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), texts.title.c_str(), texts.body.c_str());
}

GVariant* itemProperty(Loop& loop, std::string_view name) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("zanto-sorvane");
  if (name == "Title") return g_variant_new_string("ZANTO Sorvane");
  if (name == "Status") return g_variant_new_string(statusWord(loop.status.state));
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps(loop.icon);
  if (name == "AttentionIconPixmap") return pixmaps(loop.attention);
  if (name == "OverlayIconPixmap") return pixmaps({});
  if (name == "ToolTip") return tooltip(loop.status);
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // The icon is drawn here, so that it shows the state: no theme names.
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName")
    return g_variant_new_string("");
  return nullptr;
}

const MenuItem* findItem(const Loop& loop, std::int32_t id) {
  auto it = std::find_if(loop.menu.begin(), loop.menu.end(),
                         [id](const MenuItem& m) { return m.id == id; });
  return it == loop.menu.end() ? nullptr : &*it;
}

bool hasChildren(const Loop& loop, std::int32_t id) {
  return std::any_of(loop.menu.begin(), loop.menu.end(),
                     [id](const MenuItem& m) { return m.parent == id && m.id != id; });
}

// The item's properties; `wanted` empty means all of them.
GVariant* itemProperties(const Loop& loop, const MenuItem& item,
                         const std::vector<std::string>& wanted) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  auto want = [&](std::string_view name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  if (item.id != 0) {
    if (item.separator && want("type"))
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    if (!item.separator && want("label"))
      g_variant_builder_add(&b, "{sv}", "label",
                            g_variant_new_string(literalLabel(item.label).c_str()));
    if (want("enabled"))
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    if (want("visible"))
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(item.visible));
  }
  if (hasChildren(loop, item.id) && want("children-display"))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

GVariant* layout(const Loop& loop, const MenuItem& item, int depth,
                 const std::vector<std::string>& wanted) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& child : loop.menu)
      if (child.parent == item.id && child.id != item.id)
        g_variant_builder_add(&children, "v",
                              layout(loop, child, depth < 0 ? -1 : depth - 1, wanted));
  return g_variant_new("(i@a{sv}av)", item.id, itemProperties(loop, item, wanted), &children);
}

std::vector<std::string> strings(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// A click runs on a short task: an action may write a file or start a
// program, and the bus is served meanwhile.
bool clicked(const Loop& loop, std::int32_t id, std::string_view event) {
  const MenuItem* item = findItem(loop, id);
  if (!item) return false;
  if (event == "clicked" && item->action != MenuAction::None && item->enabled && item->visible) {
    logf("LINUX TRAY MENU item=%q", item->label);
    shortTasks().submit(
        [action = item->action, actions = loop.actions] { runMenuAction(action, actions); });
  }
  return true;
}

void emit(Loop& loop, const char* path, const char* interface, const char* signal,
          GVariant* args = nullptr) {
  if (!loop.bus || g_dbus_connection_is_closed(loop.bus.get())) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(loop.bus.get(), nullptr, path, interface, signal, args, nullptr);
}

void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant*, GDBusMethodInvocation* call, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  if (std::string_view(method) == "Activate") clicked(loop, 4, "clicked");
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError** error, gpointer data) {
  GVariant* value = itemProperty(*static_cast<Loop*>(data), name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* args, GDBusMethodInvocation* call, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  const std::string_view m = method;
  auto unknownItem = [&](std::int32_t id) {
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  };
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(args, "(ii@as)", &parent, &depth, &names);
    VariantPtr ownedNames(names);
    const MenuItem* item = findItem(loop, parent);
    if (!item) return unknownItem(parent);
    g_dbus_method_invocation_return_value(
        call,
        g_variant_new("(u@(ia{sv}av))", loop.revision, layout(loop, *item, depth, strings(names))));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(args, "(@ai@as)", &ids, &names);
    VariantPtr ownedIds(ids), ownedNames(names);
    const auto wanted = strings(names);
    gsize count = 0;
    const auto* asked =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& item : loop.menu)
      if (count == 0 || std::find(asked, asked + count, item.id) != asked + count)
        g_variant_builder_add(&b, "(i@a{sv})", item.id, itemProperties(loop, item, wanted));
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(args, "(i&s)", &id, &name);
    const MenuItem* item = findItem(loop, id);
    if (!item) return unknownItem(id);
    VariantPtr props(g_variant_ref_sink(itemProperties(loop, *item, {name})));
    GVariant* value = g_variant_lookup_value(props.get(), name, nullptr);
    if (!value)
      return g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no property %s", name);
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!clicked(loop, id, event)) return unknownItem(id);
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (m == "EventGroup") {
    GVariant* events = nullptr;
    g_variant_get(args, "(@a(isvu))", &events);
    VariantPtr owned(events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter it;
    g_variant_iter_init(&it, events);
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(&it, "(i&svu)", &id, &event, nullptr, nullptr))
      if (!clicked(loop, id, event)) g_variant_builder_add(&errors, "i", id);
    g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
  } else if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                            g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError** error, gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable kItemVTable = {onItemCall, onItemProperty, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {onMenuCall, onMenuProperty, nullptr, {}};

void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  if (!reply) {
    ErrorPtr error(raw);
    if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
      logf("LINUX TRAY REFUSED watcher=%q error=%q", loop.watcher, errorText(error.get()));
    return;
  }
  g_variant_unref(reply);
  logf("LINUX TRAY SHOWN item=%q watcher=%q", loop.name, loop.watcher);
}

// Once the item has its name and a watcher is there; again for every new
// watcher (a panel restarted).
void registerItem(Loop& loop) {
  if (!loop.nameOwned || loop.watcher.empty()) return;
  g_dbus_connection_call(
      loop.bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", loop.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(kRegisterTimeout.count()), loop.calls, onRegistered, &loop);
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  loop.nameOwned = true;
  registerItem(loop);
}

void onNameLost(GDBusConnection*, const gchar* name, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  if (loop.nameOwned) logf("LINUX TRAY NAME LOST name=%q", name);
  loop.nameOwned = false;
}

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  loop.watcher = owner;
  registerItem(loop);
}

void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  if (!loop.watcher.empty()) {
    logf("LINUX TRAY HIDDEN watcher=%q gone", loop.watcher);
  } else if (!loop.waitingLogged) {
    logf("LINUX TRAY WAITING no status-notifier watcher on the session bus");
  }
  loop.waitingLogged = true;
  loop.watcher.clear();
}

// The bus closing under the agent is the end of its desktop session (a
// logout); closing it ourselves disconnects this first.
void onClosed(GDBusConnection*, gboolean vanished, GError* error, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  logf("DESKTOP SESSION ENDED session D-Bus closed peer_vanished=%t error=%q; ZANTO Sorvane stops",
       vanished != FALSE, error ? errorText(error) : std::string());
  if (loop.actions.sessionEnded) loop.actions.sessionEnded();
}

Status connect(Loop& loop) {
  auto bus = connectToBus(G_BUS_TYPE_SESSION, "session D-Bus");
  if (!bus) return fail(bus.error());
  loop.bus = std::move(*bus);
  GDBusConnection* made = loop.bus.get();
  GError* raw = nullptr;
  loop.closed = g_signal_connect(made, "closed", G_CALLBACK(onClosed), &loop);

  loop.info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  loop.itemObject = g_dbus_connection_register_object(
      made, kItemPath, g_dbus_node_info_lookup_interface(loop.info, kItemInterface), &kItemVTable,
      &loop, nullptr, &raw);
  if (raw) {
    ErrorPtr error(raw);
    return fail(errorText(error.get()));
  }
  loop.menuObject = g_dbus_connection_register_object(
      made, kMenuPath, g_dbus_node_info_lookup_interface(loop.info, kMenuInterface), &kMenuVTable,
      &loop, nullptr, &raw);
  if (raw) {
    ErrorPtr error(raw);
    return fail(errorText(error.get()));
  }
  loop.name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  loop.owner =
      g_bus_own_name_on_connection(made, loop.name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   onNameAcquired, onNameLost, &loop, nullptr);
  loop.watch = g_bus_watch_name_on_connection(made, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              onWatcherAppeared, onWatcherVanished, &loop, nullptr);
  return {};
}

// Everything the host made, in reverse, on its own thread.
void disconnect(Loop& loop) {
  GDBusConnection* bus = loop.bus.get();
  if (!bus) return;
  g_cancellable_cancel(loop.calls);
  if (loop.closed) g_signal_handler_disconnect(bus, loop.closed);
  if (loop.watch) g_bus_unwatch_name(loop.watch);
  if (loop.owner) g_bus_unown_name(loop.owner);
  if (loop.menuObject) g_dbus_connection_unregister_object(bus, loop.menuObject);
  if (loop.itemObject) g_dbus_connection_unregister_object(bus, loop.itemObject);
  // The watcher learns that the item is gone from its name leaving the bus.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  // Calls still on their way end now, their callbacks with them.
  while (g_main_context_iteration(loop.context, FALSE)) {
  }
  loop.bus.reset();
}

void apply(Loop& loop, const HostStatus& status) {
  const bool stateChanged = status.state != loop.status.state;
  loop.status = status;
  if (stateChanged) loop.icon = trayIcon(status.state);
  loop.menu = trayMenu(status);
  ++loop.revision;
  if (stateChanged) {
    emit(loop, kItemPath, kItemInterface, "NewIcon");
    emit(loop, kItemPath, kItemInterface, "NewStatus",
         g_variant_new("(s)", statusWord(status.state)));
  }
  emit(loop, kItemPath, kItemInterface, "NewToolTip");
  emit(loop, kMenuPath, kMenuInterface, "LayoutUpdated",
       g_variant_new("(ui)", loop.revision, gint32{0}));
}

struct Shown {
  Loop* loop;
  HostStatus status;
};

}  // namespace

Status StatusNotifierHost::start(const HostActions& actions) {
  if (std::lock_guard lock(mutex_); loop_) return {};
  auto loop = std::make_unique<Loop>();
  loop->actions = actions;
  loop->context = g_main_context_new();
  std::promise<Status> connected;
  auto outcome = connected.get_future();
  Loop* raw = loop.get();
  thread_ = std::thread([raw, &connected] {
    nameThisThread("desktop-host");
    g_main_context_push_thread_default(raw->context);
    Status made = connect(*raw);
    const bool ok = made.has_value();
    connected.set_value(std::move(made));
    while (ok && !raw->stopping) g_main_context_iteration(raw->context, TRUE);
    disconnect(*raw);
    g_main_context_pop_thread_default(raw->context);
    raw->ended.set_value();
  });
  Status made = outcome.get();
  if (!made) {
    thread_.join();
    return made;
  }
  std::lock_guard lock(mutex_);
  loop_ = loop.release();
  return {};
}

void StatusNotifierHost::show(const HostStatus& status) {
  std::lock_guard lock(mutex_);
  if (!loop_) return;
  g_main_context_invoke_full(
      loop_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* shown = static_cast<Shown*>(data);
        apply(*shown->loop, shown->status);
        return G_SOURCE_REMOVE;
      },
      new Shown{loop_, status}, [](gpointer data) { delete static_cast<Shown*>(data); });
}

void StatusNotifierHost::stop(std::chrono::milliseconds timeout) {
  Loop* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    loop = std::exchange(loop_, nullptr);
  }
  if (!loop) return;
  auto ended = loop->ended.get_future();
  loop->stopping = true;
  g_main_context_wakeup(loop->context);
  if (ended.wait_for(timeout) == std::future_status::ready) {
    thread_.join();
    delete loop;
  } else {
    // Still busy with the bus: it ends with the process.
    thread_.detach();
  }
}

StatusNotifierHost::~StatusNotifierHost() {
  stop(std::chrono::seconds(5));
}

}  // namespace zanto::platform::freedesktop
