#pragma once
// The secret store as a map, for tests that script what the store answers:
// items by service and account, and services whose reads fail the way a
// store that cannot answer fails (one item at a time, as a read that times
// out once does). Installed for the life of the object, in place of the
// simulated Mac's Keychain.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/error.h"
#include "platform/ports.h"
#include "support/mac_ports.h"

namespace zanto::testing {

class MemorySecretStore final : public platform::SecretStore {
 public:
  MemorySecretStore() {
    platform::Ports ports = macPorts();
    ports.secrets = this;
    platform::installPorts(ports);
  }
  ~MemorySecretStore() override { platform::installPorts(macPorts()); }
  MemorySecretStore(const MemorySecretStore&) = delete;
  MemorySecretStore& operator=(const MemorySecretStore&) = delete;

  Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override {
    if (unanswered.contains(std::string(service)))
      return fail(ErrorKind::Unavailable, "operation timed out");
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::optional<Secret>{};
    return std::optional<Secret>{Secret::copyOf(it->second)};
  }
  Status set(std::string_view service, std::string_view account, std::string_view value,
             std::string_view label) override {
    items[{std::string(service), std::string(account)}] = std::string(value);
    labels[{std::string(service), std::string(account)}] = std::string(label);
    return {};
  }
  void remove(std::string_view service, std::string_view account) override {
    items.erase({std::string(service), std::string(account)});
  }

  std::map<std::pair<std::string, std::string>, std::string> items;   // values as stored (base64)
  std::map<std::pair<std::string, std::string>, std::string> labels;  // as given to set
  std::set<std::string> unanswered;                                   // services whose reads fail
};

}  // namespace zanto::testing
