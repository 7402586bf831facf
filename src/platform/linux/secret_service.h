#pragma once
// Small secrets in the Secret Service of the desktop session (GNOME Keyring,
// KWallet...) through libsecret: one item per service and account, the
// Keychain items' names and values. No call ever opens an unlock prompt, so
// each one ends within the bus's reply time; a locked or missing keyring is
// an error that says so, never a fallback to a file.
#include <mutex>

#include "platform/secret_store.h"

typedef struct _SecretService SecretService;

namespace zanto::platform::freedesktop {

inline constexpr std::string_view kNoSecretService = "aucun trousseau Secret Service disponible";
inline constexpr std::string_view kKeyringLocked =
    "trousseau Secret Service verrouillé : déverrouillez-le puis réessayez";

class SecretServiceStore final : public SecretStore {
 public:
  ~SecretServiceStore() override;
  Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override;
  // The item's label is `label`, else "ZANTO Sorvane — " and the service.
  Status set(std::string_view service, std::string_view account, std::string_view value,
             std::string_view label) override;
  void remove(std::string_view service, std::string_view account) override;

 private:
  // The service with an open session, made again after a failed call (the
  // keyring daemon may have been restarted).
  Result<SecretService*> service();
  void forget(SecretService* failed);
  std::mutex mutex_;
  SecretService* service_ = nullptr;
};

}  // namespace zanto::platform::freedesktop
