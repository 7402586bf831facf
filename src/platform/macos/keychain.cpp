#include "platform/macos/keychain.h"

#include <atomic>

#include "core/command.h"
#include "core/text.h"
#include "platform/paths.h"

namespace zanto {
namespace {

std::atomic<std::chrono::milliseconds::rep>& keychainTimeoutMs() {
  static std::atomic<std::chrono::milliseconds::rep> ms{kKeychainTimeout.count()};
  return ms;
}

std::chrono::milliseconds keychainTimeout() {
  return std::chrono::milliseconds(keychainTimeoutMs().load());
}

std::string securityTool() {
  return platform::macPath("/usr/bin/security");
}

// Appends one word of a "security -i" command line: double quotes, with
// backslash before the characters that would end or escape the word.
void appendCommandWord(std::string& out, std::string_view word) {
  out.push_back('"');
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

void setKeychainTimeoutForTest(std::chrono::milliseconds limit) {
  keychainTimeoutMs() = limit.count();
}

namespace platform::macos {

// A missing item, a locked Keychain and a tool that fails or hangs all read
// as "no such item".
Result<std::optional<Secret>> Keychain::get(std::string_view service, std::string_view account) {
  CommandResult r = runCommand(
      securityTool(),
      {"find-generic-password", "-a", std::string(account), "-s", std::string(service), "-w"},
      CommandOptions(keychainTimeout()));
  if (!r.ok()) return std::optional<Secret>{};
  Secret value = Secret::copyOf(trimSpace(r.output));
  wipeAll(r.output);
  return std::optional<Secret>{std::move(value)};
}

Status Keychain::set(std::string_view service, std::string_view account, std::string_view value,
                     std::string_view) {
  // The command line is built in one buffer of its final size: a growing
  // string would leave copies of the secret in the memory it gives back.
  std::string line;
  line.reserve(64 + 2 * (account.size() + service.size() + value.size()));
  line += "add-generic-password -U -a ";
  appendCommandWord(line, account);
  line += " -s ";
  appendCommandWord(line, service);
  line += " -w ";
  appendCommandWord(line, value);
  line += "\n";
  CommandOptions options(keychainTimeout());
  options.input.emplace(std::move(line));
  CommandResult r = runCommand(securityTool(), {"-i"}, options);
  wipeAll(*options.input);
  if (r.ok()) return {};
  // A run that hung says so; any other refusal is the tool's own words.
  if (r.error->message == kTimedOut) return fail(r.error->message);
  return fail(std::string(trimSpace(r.output)));
}

void Keychain::remove(std::string_view service, std::string_view account) {
  runCommand(securityTool(),
             {"delete-generic-password", "-a", std::string(account), "-s", std::string(service)},
             CommandOptions(keychainTimeout()));
}

}  // namespace platform::macos
}  // namespace zanto
