#pragma once
// The login Keychain through /usr/bin/security: generic passwords found by
// service and account.
#include <chrono>

#include "core/command.h"
#include "platform/macos/mac_layout.h"
#include "platform/secret_store.h"

namespace zanto::platform::macos {

class Keychain final : public SecretStore {
 public:
  // Each tool run is killed after `timeout`.
  explicit Keychain(MacLayout mac, std::chrono::milliseconds timeout = kKeychainTimeout)
      : mac_(std::move(mac)), timeout_(timeout) {}
  Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override;
  // The value reaches the tool on its standard input, never on an argument
  // list.
  // The tool's command line is fixed: no label.
  Status set(std::string_view service, std::string_view account, std::string_view value,
             std::string_view label) override;
  void remove(std::string_view service, std::string_view account) override;

 private:
  std::string securityTool() const { return mac_.path("/usr/bin/security"); }
  MacLayout mac_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zanto::platform::macos
