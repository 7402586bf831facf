#include "platform/linux/udisks_watch.h"

#include "core/log.h"
#include "os/os.h"

namespace zanto::platform::freedesktop {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr guint kRetrySeconds = 3;

bool namesFilesystem(GVariant* interfaces) {
  // "a{sa{sv}}" (added) or "as" (removed)
  GVariantIter iter;
  g_variant_iter_init(&iter, interfaces);
  const bool dict = g_variant_is_of_type(interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
  for (GVariant* child; (child = g_variant_iter_next_value(&iter));) {
    VariantPtr owned(child);
    VariantPtr name(dict ? g_variant_get_child_value(child, 0) : g_variant_ref(child));
    if (std::string_view(g_variant_get_string(name.get(), nullptr)) == kFilesystem) return true;
  }
  return false;
}

}  // namespace

bool udisksSignalMovesMounts(std::string_view member, GVariant* p) {
  if (!p) return false;
  if (member == "InterfacesAdded" && g_variant_is_of_type(p, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
    VariantPtr interfaces(g_variant_get_child_value(p, 1));
    return namesFilesystem(interfaces.get());
  }
  if (member == "InterfacesRemoved" && g_variant_is_of_type(p, G_VARIANT_TYPE("(oas)"))) {
    VariantPtr interfaces(g_variant_get_child_value(p, 1));
    return namesFilesystem(interfaces.get());
  }
  if (member == "PropertiesChanged" && g_variant_is_of_type(p, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    g_variant_get(p, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
    VariantPtr ownedChanged(changed);
    bool moves = false;
    if (std::string_view(interface) == kFilesystem) {
      VariantPtr points(g_variant_lookup_value(changed, "MountPoints", nullptr));
      moves = points != nullptr;
      for (const gchar** name = invalidated; !moves && name && *name; ++name)
        moves = std::string_view(*name) == "MountPoints";
    }
    g_free(invalidated);
    return moves;
  }
  // udisks started or ended: what it knew of the mounts may have moved.
  if (member == "NameOwnerChanged" && g_variant_is_of_type(p, G_VARIANT_TYPE("(sss)"))) {
    const gchar* name = nullptr;
    g_variant_get(p, "(&s&s&s)", &name, nullptr, nullptr);
    return std::string_view(name) == kService;
  }
  return false;
}

UdisksVolumeEvents::~UdisksVolumeEvents() {
  if (!thread_.joinable()) return;
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

Result<std::string> UdisksVolumeEvents::listen(std::function<void()> changed) {
  if (thread_.joinable()) return fail("udisks2 signals already listened to");
  changed_ = std::move(changed);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  return std::string("udisks2 signals");
}

void UdisksVolumeEvents::run() {
  nameThisThread("media-udisks");
  // Signals and the closing of the connection reach the context that was
  // this thread's when they were subscribed to and the connection was made.
  g_main_context_push_thread_default(context_);
  if (!subscribe()) scheduleRetry();
  g_main_loop_run(loop_);
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
  subscriptions_.clear();
  if (closedHandler_) g_signal_handler_disconnect(connection_.get(), closedHandler_);
  connection_.reset();
  g_main_context_pop_thread_default(context_);
}

bool UdisksVolumeEvents::subscribe() {
  auto bus = bus_.get();
  if (!bus) {
    if (!lost_) logf("MEDIA WATCH LOST source=udisks2 error=%q", bus.error().message);
    lost_ = true;
    return false;
  }
  connection_ = std::move(*bus);
  GDBusConnection* c = connection_.get();
  subscriptions_ = {
      g_dbus_connection_signal_subscribe(c, kService, "org.freedesktop.DBus.ObjectManager", nullptr,
                                         "/org/freedesktop/UDisks2", nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr),
      // Only the file systems' changes are sent here, not every block's.
      g_dbus_connection_signal_subscribe(c, kService, "org.freedesktop.DBus.Properties",
                                         "PropertiesChanged", nullptr, kFilesystem,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr),
      g_dbus_connection_signal_subscribe(c, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged", "/org/freedesktop/DBus", kService,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr),
  };
  closedHandler_ = g_signal_connect(c, "closed", G_CALLBACK(onClosed), this);
  if (lost_) {
    logf("MEDIA WATCH RESTORED source=udisks2");
    lost_ = false;
    changed_();  // what was mounted meanwhile went unheard
  }
  return true;
}

void UdisksVolumeEvents::scheduleRetry() {
  GSource* source = g_timeout_source_new_seconds(kRetrySeconds);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        return static_cast<UdisksVolumeEvents*>(self)->subscribe() ? G_SOURCE_REMOVE
                                                                   : G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void UdisksVolumeEvents::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* member, GVariant* parameters, gpointer self) {
  auto* events = static_cast<UdisksVolumeEvents*>(self);
  if (udisksSignalMovesMounts(member, parameters)) events->changed_();
}

void UdisksVolumeEvents::onClosed(GDBusConnection* c, gboolean, GError* error, gpointer self) {
  auto* events = static_cast<UdisksVolumeEvents*>(self);
  for (guint id : events->subscriptions_) g_dbus_connection_signal_unsubscribe(c, id);
  events->subscriptions_.clear();
  g_signal_handler_disconnect(c, events->closedHandler_);
  events->closedHandler_ = 0;
  events->connection_.reset();
  logf("MEDIA WATCH LOST source=udisks2 error=%q",
       error ? errorText(error) : std::string("system D-Bus closed"));
  events->lost_ = true;
  events->scheduleRetry();
}

}  // namespace zanto::platform::freedesktop
