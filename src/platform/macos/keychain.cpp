#include "platform/macos/keychain.h"

#include "core/command.h"
#include "core/text.h"

namespace zanto {
namespace {

// What the tool exits with when it has looked and found no such item
// (errSecItemNotFound); every other failure says nothing of the item.
constexpr int kItemNotFound = 44;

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

namespace platform::macos {

// Only "not found" is an absent item; a locked Keychain, a refusal, a tool
// that fails or hangs is an error, so that no caller replaces a secret it
// could not read.
Result<std::optional<Secret>> Keychain::get(std::string_view service, std::string_view account) {
  CommandResult r = runCommand(
      securityTool(),
      {"find-generic-password", "-a", std::string(account), "-s", std::string(service), "-w"},
      CommandOptions(timeout_));
  if (!r.ok()) {
    const bool absent = r.exitStatus == kItemNotFound;
    std::string words(trimSpace(r.output));
    wipeAll(r.output);
    if (absent) return std::optional<Secret>{};
    // A run that hung or could not start says so; a refusal is the tool's
    // own words.
    if (!r.exitStatus || words.empty())
      return fail(ErrorKind::Unavailable, std::string(trimRight(r.outcome.error().message, ": ")));
    return fail(ErrorKind::Unavailable, std::move(words));
  }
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
  CommandOptions options(timeout_);
  options.input.emplace(std::move(line));
  CommandResult r = runCommand(securityTool(), {"-i"}, options);
  wipeAll(*options.input);
  if (r.ok()) return {};
  // A run that hung says so; any other refusal is the tool's own words.
  if (r.outcome.error().kind == ErrorKind::TimedOut) return fail(r.outcome.error());
  return fail(std::string(trimSpace(r.output)));
}

void Keychain::remove(std::string_view service, std::string_view account) {
  runCommand(securityTool(),
             {"delete-generic-password", "-a", std::string(account), "-s", std::string(service)},
             CommandOptions(timeout_));
}

}  // namespace platform::macos
}  // namespace zanto
