#include "platform/linux/secret_service.h"

#include <libsecret/secret.h>

#include "platform/linux/glib_util.h"

namespace zanto::platform::freedesktop {
namespace {

// Items are found by their attributes alone, whatever schema wrote them.
const SecretSchema kSchema = {"veltra.zanto.Sorvane",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct HashTableUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The strings must outlive the table: they are the caller's.
Attributes attributes(const std::string& service, const std::string& account) {
  // Made without free functions, the table owns neither keys nor values. The const_casts serve
  // GLib's signature alone.
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

// Owns the list and a reference to each item. The caller holds it, so the items outlive search();
// a null list is simply an empty one.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The matching items, locked ones included, their secrets loaded where the
// collection is open. Never unlocks.
Result<GList*> search(SecretService* service, const std::string& name, const std::string& account,
                      ItemList& holder) {
  GError* raw = nullptr;
  Attributes attrs = attributes(name, account);
  holder.items = secret_service_search_sync(
      service, &kSchema, attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw);
  if (raw) {
    ErrorPtr error(raw);
    return fail(ErrorKind::Unavailable,
                std::string(kNoSecretService) + ": " + errorText(error.get()));
  }
  return holder.items;
}

// The default collection, where this store writes its items, open to be
// searched: a service need not show the items of a locked collection, so
// finding none there says nothing.
Status defaultCollectionOpen(SecretService* service) {
  GError* raw = nullptr;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  if (raw) {
    ErrorPtr error(raw);
    return fail(ErrorKind::Unavailable,
                std::string(kNoSecretService) + ": " + errorText(error.get()));
  }
  if (collection && secret_collection_get_locked(collection.get()))
    return fail(ErrorKind::Unavailable, std::string(kKeyringLocked));
  return {};
}

}  // namespace

SecretServiceStore::~SecretServiceStore() {
  if (service_) g_object_unref(service_);
}

Result<SecretService*> SecretServiceStore::service() {
  std::lock_guard lock(mutex_);
  if (service_) return static_cast<SecretService*>(g_object_ref(service_));
  GError* raw = nullptr;
  // A service of our own rather than libsecret's shared one, so that a
  // restarted keyring daemon gets a fresh session.
  SecretService* made = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                 SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  if (!made) {
    ErrorPtr error(raw);
    return fail(ErrorKind::Unavailable,
                std::string(kNoSecretService) + ": " + errorText(error.get()));
  }
  // libsecret speaks over GLib's shared session connection, which would end
  // the program when the session bus goes away.
  if (GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(made)))
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  service_ = made;
  return static_cast<SecretService*>(g_object_ref(service_));
}

void SecretServiceStore::forget(SecretService* failed) {
  std::lock_guard lock(mutex_);
  // Another thread may already have replaced the failed service; the newer one is then left alone.
  // The caller still holds its reference to the failed one, so a new object cannot have the same
  // address.
  if (service_ == failed) {
    g_object_unref(service_);
    service_ = nullptr;
  }
}

Result<std::optional<Secret>> SecretServiceStore::get(std::string_view serviceName,
                                                      std::string_view account) {
  auto service = this->service();
  if (!service) return fail(service.error());
  ObjectPtr<SecretService> held(*service);
  ItemList items;
  auto found = search(held.get(), std::string(serviceName), std::string(account), items);
  if (!found) {
    forget(held.get());
    return fail(found.error());
  }
  bool locked = false;
  bool unloaded = false;
  for (GList* at = *found; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      unloaded = true;
      continue;
    }
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    Secret secret = Secret::copyOf(std::string_view(bytes, size));
    secret_value_unref(value);
    return std::optional<Secret>{std::move(secret)};
  }
  if (locked) return fail(ErrorKind::Unavailable, std::string(kKeyringLocked));
  if (unloaded)
    return fail(ErrorKind::Unavailable,
                std::string(kNoSecretService) + ": the item's secret could not be read");
  // Absent only when the service answered and nothing can be hidden from it.
  if (auto open = defaultCollectionOpen(held.get()); !open) return fail(open.error());
  return std::optional<Secret>{};
}

Status SecretServiceStore::set(std::string_view serviceName, std::string_view account,
                               std::string_view value, std::string_view label) {
  auto service = this->service();
  if (!service) return fail(service.error());
  ObjectPtr<SecretService> held(*service);
  GError* raw = nullptr;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      held.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  if (raw) {
    ErrorPtr error(raw);
    forget(held.get());
    return fail(ErrorKind::Unavailable,
                std::string(kNoSecretService) + ": " + errorText(error.get()));
  }
  // Creating the default keyring, or opening a locked one, would ask the
  // user for a password in a prompt that nothing here can wait for.
  if (!collection)
    return fail(ErrorKind::Unavailable, std::string(kNoSecretService) + ": no default keyring");
  if (secret_collection_get_locked(collection.get()))
    return fail(ErrorKind::Unavailable, std::string(kKeyringLocked));

  const std::string name(serviceName), user(account);
  const std::string shown = validUtf8(label.empty() ? "ZANTO Sorvane — " + name : label);
  Attributes attrs = attributes(name, user);
  // secret_value_new copies the bytes into memory that it wipes when freed.
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &kSchema, attrs.get(),
                                                     shown.c_str(), secret,
                                                     SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
  secret_value_unref(secret);
  if (!item) {
    ErrorPtr error(raw);
    forget(held.get());
    return fail(errorText(error.get()));
  }
  return {};
}

void SecretServiceStore::remove(std::string_view serviceName, std::string_view account) {
  auto service = this->service();
  if (!service) return;
  ObjectPtr<SecretService> held(*service);
  ItemList items;
  auto found = search(held.get(), std::string(serviceName), std::string(account), items);
  if (!found) {
    forget(held.get());
    return;
  }
  // Goes through all the matches; a deletion that fails is passed over and the next item still
  // gets its turn.
  for (GList* at = *found; at; at = at->next)
    (void)secret_item_delete_sync(static_cast<SecretItem*>(at->data), nullptr, nullptr);
}

}  // namespace zanto::platform::freedesktop
