#pragma once
// Owning handles for GLib objects and a bus connection that survives its bus:
// the Linux ports speak to the system's services over D-Bus (GDBus).
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zanto::platform::freedesktop {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The error's message without the "GDBus.Error:NAME: " prefix of a remote
// error: the service's own words.
std::string errorText(const GError* error);

// Text for a D-Bus string: D-Bus carries UTF-8 only, so invalid bytes become
// U+FFFD rather than failing the call.
std::string validUtf8(std::string_view text);

// A GTK label (a button, a menu item) takes "_x" as a keyboard shortcut:
// doubled, the underscore shows as itself. Valid UTF-8 as validUtf8.
std::string literalLabel(std::string_view text);

// A connection of its own to a bus, not GLib's process-wide one (which ends
// the program when its bus closes); `what` names the bus in the error.
Result<ObjectPtr<GDBusConnection>> connectToBus(GBusType type, std::string_view what);

// One connection to a bus, made when first needed and made again after the
// bus or the connection went away. Not GLib's process-wide connection, which
// ends the program when its bus closes.
class BusLink {
 public:
  // `what` names the bus in errors ("system D-Bus").
  BusLink(GBusType type, std::string what) : type_(type), what_(std::move(what)) {}
  Result<ObjectPtr<GDBusConnection>> get();

 private:
  GBusType type_;
  std::string what_;
  std::mutex mutex_;
  ObjectPtr<GDBusConnection> connection_;
};

// One method call that waits at most `timeout` for the reply. `args` is a
// floating reference (g_variant_new) that the call takes over; nullptr for
// none. The error is the service's own words.
Result<VariantPtr> callMethod(GDBusConnection* bus, const char* destination, const char* objectPath,
                              const char* interface, const char* method, GVariant* args,
                              const char* replyType, std::chrono::milliseconds timeout,
                              GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START);

}  // namespace zanto::platform::freedesktop
