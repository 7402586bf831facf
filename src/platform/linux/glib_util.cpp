#include "platform/linux/glib_util.h"

#include "core/command.h"

namespace zanto::platform::freedesktop {

std::string errorText(const GError* error) {
  if (!error) return "unknown error";
  std::string message = error->message ? error->message : "";
  // The first ": " lies after the error's name, as the colon in "GDBus.Error:" has no space behind
  // it; the example below becomes "words".
  if (g_dbus_error_is_remote_error(error)) {
    // "GDBus.Error:org.example.Error.Failed: words"
    if (auto at = message.find(": "); message.starts_with("GDBus.Error:") && at != message.npos)
      message.erase(0, at + 2);
  }
  return message;
}

std::string validUtf8(std::string_view text) {
  // Returns a new string with invalid bytes replaced, which has to be freed here.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string literalLabel(std::string_view text) {
  std::string out;
  for (char c : validUtf8(text)) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

Result<ObjectPtr<GDBusConnection>> connectToBus(GBusType type, std::string_view what) {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &raw);
  if (!address) {
    ErrorPtr error(raw);
    return fail(ErrorKind::Unavailable,
                std::string(what) + " unavailable: " + errorText(error.get()));
  }
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  if (!made) {
    ErrorPtr error(raw);
    return fail(ErrorKind::Unavailable,
                std::string(what) + " unavailable: " + errorText(error.get()));
  }
  g_dbus_connection_set_exit_on_close(made, FALSE);
  return ObjectPtr<GDBusConnection>(made);
}

Result<ObjectPtr<GDBusConnection>> BusLink::get() {
  std::lock_guard lock(mutex_);
  if (connection_ && !g_dbus_connection_is_closed(connection_.get()))
    return ObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection_.get())));
  connection_.reset();
  auto made = connectToBus(type_, what_);
  if (!made) return fail(made.error());
  connection_ = std::move(*made);
  return ObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection_.get())));
}

Result<VariantPtr> callMethod(GDBusConnection* bus, const char* destination, const char* objectPath,
                              const char* interface, const char* method, GVariant* args,
                              const char* replyType, std::chrono::milliseconds timeout,
                              GDBusCallFlags flags) {
  GError* raw = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, destination, objectPath, interface, method, args,
                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr, flags,
                                  static_cast<gint>(timeout.count()), nullptr, &raw);
  if (!reply) {
    ErrorPtr error(raw);
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT)
      return fail(ErrorKind::TimedOut, std::string(kTimedOut));
    return fail(errorText(error.get()));
  }
  return VariantPtr(reply);
}

}  // namespace zanto::platform::freedesktop
