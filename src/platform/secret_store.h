#pragma once
// Port: small secrets of this user, as generic items found by service and
// account (the login Keychain on macOS). The values are text; a secret never
// reaches an argument list, a file in the clear or a log line.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace zanto::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's value; nothing only when the store answered that it holds no
  // such item. A store that is locked, refuses, fails, hangs or is gone is an
  // error of kind Unavailable: it says nothing of whether the item exists.
  virtual Result<std::optional<Secret>> get(std::string_view service, std::string_view account) = 0;
  // Writes or replaces the item. `label` names it where the store shows its
  // items by name (a keyring's label; the Keychain's tool is given none);
  // empty, the store names it itself. The error carries the store's own
  // words.
  virtual Status set(std::string_view service, std::string_view account, std::string_view value,
                     std::string_view label) = 0;
  // Removes the item; best effort.
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace zanto::platform
