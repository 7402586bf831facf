// security: generic-password items of the login Keychain, kept in one 0600
// file. Like the real tool, "-i" reads command lines from standard input, so a
// password can arrive without being on any argument list.
#include <unistd.h>

#include <fmt/format.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "state.h"

namespace macsim {
namespace {

constexpr int kItemNotFound = 44;
constexpr int kDuplicateItem = 45;
constexpr int kInteractionNotAllowed = 36;

std::string keychainPath() {
  return statePath("keychain.json");
}

// Gives callers an object with an items array in every case: a missing or unparsable file, or one
// of another shape, counts as an empty keychain.
Json loadItems() {
  Json k = readJson(keychainPath(), Json{{"items", Json::array()}});
  if (!k.is_object() || !k.contains("items") || !k["items"].is_array())
    k = Json{{"items", Json::array()}};
  return k;
}

// errSecDiskFull and errSecIO, as the tool's exit status (the low byte of
// the result code).
constexpr int kDiskFull = 222;
constexpr int kIOError = 220;

// The Keychain is kept whole when it cannot be written (a full disk): the
// command fails with the system's words and every item stays as it was.
std::optional<int> saveItems(const Json& k, const char* operation) {
  const int err = tryWriteJson(keychainPath(), k, 0600);
  if (err == 0) return std::nullopt;
  std::fprintf(stderr, "security: %s: %s\n", operation,
               err == ENOSPC ? "The disk is full." : "An I/O error occurred.");
  return err == ENOSPC ? kDiskFull : kIOError;
}

// Returns the first match in file order, or items.end(). With anyAccount or anyService set, that
// field is not compared, so find and delete without -a or -s take the first item that fits the
// rest. The iterator belongs to items and may go stale once the array changes.
Json::iterator findItem(Json& items, const std::string& service, const std::string& account,
                        bool anyAccount, bool anyService) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if ((anyService || (*it)["service"] == service) && (anyAccount || (*it)["account"] == account))
      return it;
  }
  return items.end();
}

struct Options {
  std::string account, service, password;
  bool hasAccount = false, hasService = false, hasPassword = false;
  bool update = false, passwordOnly = false, showPassword = false;
  std::string bad;
};

// args[0] is the command name, so scanning starts at 1. A letter can take a value or be a plain
// flag, depending on the list it is in: -w carries the password when adding but is a switch when
// finding. Parsing stops at the first error and leaves the message in bad for refusal() to print.
Options parseOptions(const std::vector<std::string>& args, std::string_view withValue,
                     std::string_view flags) {
  Options o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() != 2 || a[0] != '-') continue;  // keychain names and the like
    char opt = a[1];
    if (withValue.find(opt) != std::string_view::npos) {
      if (i + 1 >= args.size()) {
        o.bad = fmt::format("option requires an argument -- {}", opt);
        return o;
      }
      // The next argument is taken whatever it looks like, so when adding, -w -U makes -U the
      // password and does not set update.
      const std::string& v = args[++i];
      if (opt == 'a') o.account = v, o.hasAccount = true;
      if (opt == 's') o.service = v, o.hasService = true;
      if (opt == 'w' || opt == 'p') o.password = v, o.hasPassword = true;
    } else if (flags.find(opt) != std::string_view::npos) {
      if (opt == 'U') o.update = true;
      if (opt == 'w') o.passwordOnly = true;
      if (opt == 'g') o.showPassword = true;
    } else {
      o.bad = fmt::format("illegal option -- {}", opt);
      return o;
    }
  }
  return o;
}

// Any non-empty fault value counts as locked. faultValue() takes the state lock itself, so this
// has to run before a command creates its own Lock.
bool locked() {
  return !faultValue("keychain-locked").empty();
}

// Bad options, or a locked Keychain, end a command before it looks at items.
std::optional<int> refusal(const Options& o, const char* lockedMessage) {
  if (!o.bad.empty()) {
    std::fprintf(stderr, "security: %s\n", o.bad.c_str());
    return 2;
  }
  if (locked()) {
    std::fputs(lockedMessage, stderr);
    return kInteractionNotAllowed;
  }
  return std::nullopt;
}

int addGenericPassword(const std::vector<std::string>& args) {
  Options o = parseOptions(args, "asw pcCDGjlTX", "UA");
  if (auto status = refusal(o,
                            "security: SecKeychainItemCreateFromContent (<default>): User "
                            "interaction is not allowed.\n"))
    return *status;
  Lock lock;
  Json k = loadItems();
  Json& items = k["items"];
  auto it = findItem(items, o.service, o.account, false, false);
  if (it != items.end()) {
    if (!o.update) {
      std::fputs(
          "security: SecKeychainItemCreateFromContent (<default>): The specified item already "
          "exists in the keychain.\n",
          stderr);
      return kDuplicateItem;
    }
    (*it)["password"] = o.password;
  } else {
    items.push_back(Json{{"service", o.service}, {"account", o.account}, {"password", o.password}});
  }
  if (auto failed = saveItems(k, "SecKeychainItemCreateFromContent (<default>)")) return *failed;
  return 0;
}

void printAttributes(const Json& item) {
  std::printf(
      "keychain: \"%s/Library/Keychains/login.keychain-db\"\n"
      "version: 512\n"
      "class: \"genp\"\n"
      "attributes:\n"
      "    \"acct\"<blob>=\"%s\"\n"
      "    \"svce\"<blob>=\"%s\"\n",
      std::getenv("HOME") ? std::getenv("HOME") : "", item["account"].get<std::string>().c_str(),
      item["service"].get<std::string>().c_str());
}

int findGenericPassword(const std::vector<std::string>& args) {
  Options o = parseOptions(args, "ascCDGjl", "wg");
  if (auto status =
          refusal(o, "security: SecKeychainSearchCopyNext: User interaction is not allowed.\n"))
    return *status;
  Lock lock(false);
  Json k = loadItems();
  Json& items = k["items"];
  auto it = findItem(items, o.service, o.account, !o.hasAccount, !o.hasService);
  if (it == items.end()) {
    std::fputs(
        "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
        "keychain.\n",
        stderr);
    return kItemNotFound;
  }
  std::string password = (*it)["password"].get<std::string>();
  // -w puts the bare password on standard output and returns first, so it wins over -g, which
  // prints the attributes there and the password on standard error.
  if (o.passwordOnly) {
    std::printf("%s\n", password.c_str());
    return 0;
  }
  printAttributes(*it);
  if (o.showPassword) std::fprintf(stderr, "password: \"%s\"\n", password.c_str());
  return 0;
}

int deleteGenericPassword(const std::vector<std::string>& args) {
  Options o = parseOptions(args, "ascCDGjl", "");
  if (auto status =
          refusal(o, "security: SecKeychainSearchCopyNext: User interaction is not allowed.\n"))
    return *status;
  Lock lock;
  Json k = loadItems();
  Json& items = k["items"];
  auto it = findItem(items, o.service, o.account, !o.hasAccount, !o.hasService);
  if (it == items.end()) {
    std::fputs(
        "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
        "keychain.\n",
        stderr);
    return kItemNotFound;
  }
  printAttributes(*it);
  items.erase(it);
  if (auto failed = saveItems(k, "SecKeychainItemDelete")) return *failed;
  std::printf("password has been deleted.\n");
  return 0;
}

int execute(const std::vector<std::string>& args) {
  // A blank line in interactive mode arrives here as an empty list and counts as success.
  if (args.empty()) return 0;
  const std::string& c = args[0];
  if (c == "add-generic-password") return addGenericPassword(args);
  if (c == "find-generic-password") return findGenericPassword(args);
  if (c == "delete-generic-password") return deleteGenericPassword(args);
  std::fprintf(stderr, "security: unknown command \"%s\"\n", c.c_str());
  return 1;
}

// The real tool's line splitting: blanks separate words; single or double
// quotes group; a backslash takes the next character as it is.
std::vector<std::string> splitLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false, quoted = false, escaped = false;
  char quoteChar = 0;
  for (char c : line) {
    if (!inWord) {
      if (std::isspace(static_cast<unsigned char>(c))) continue;
      inWord = true;
      cur.clear();
      if (c == '"' || c == '\'') {
        quoted = true;
        quoteChar = c;
        continue;
      }
    }
    if (escaped) {
      cur.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (quoted ? c == quoteChar : std::isspace(static_cast<unsigned char>(c))) {
      // Inside quotes only the matching quote ends the word, and it does so at once: "ab"cd gives
      // ab and cd, and '' gives an empty word.
      out.push_back(cur);
      inWord = quoted = false;
    } else {
      cur.push_back(c);
    }
  }
  if (inWord) out.push_back(cur);
  return out;
}

// Runs one command per input line until end of input. A failing line does not stop the loop, and
// the status returned is that of the last line, so an error followed by a success gives 0.
int interactive() {
  int result = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto words = splitLine(line);
    std::fflush(stdout);
    // The tool-wide switches reach the commands read here as they reach
    // those given as arguments.
    if (faultMatches(faultValue("security-hang"), words)) hangForever();
    if (faultMatches(faultValue("security-fail"), words)) {
      std::string text = faultValue("security-fail-text");
      std::fprintf(stderr, "%s\n", text.empty() ? "security: simulated failure" : text.c_str());
      result = 1;
      continue;
    }
    result = execute(words);
    // Flushed before the message below, so a command's output comes out ahead of its "returned"
    // line on standard error and reaches a waiting reader before the next line is read.
    std::fflush(stdout);
    if (result != 0 && !words.empty())
      std::fprintf(stderr, "%s: returned %d\n", words[0].c_str(), result);
  }
  return result;
}

}  // namespace

// Leading switches are skipped, with only -i having an effect. A command given as arguments takes
// precedence over -i, and standard input is then not read for commands.
int securityMain(const std::vector<std::string>& args) {
  applyDelay("security");
  std::size_t i = 0;
  bool interactiveMode = false;
  while (i < args.size() && args[i].size() >= 2 && args[i][0] == '-') {
    if (args[i] == "-i") interactiveMode = true;
    ++i;
  }
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  if (!rest.empty()) return execute(rest);
  if (interactiveMode) return interactive();
  std::fputs("Usage: security [-h] [-i] [-l] [-p prompt] [-q] [-v] [command] [opt ...]\n", stderr);
  return 2;
}

int keychainVerb(std::string_view verb, const std::vector<std::string>& args) {
  if (verb == "keychain-list") {
    Lock lock(false);
    Json k = loadItems();
    for (const auto& item : k["items"]) std::printf("%s\n", item.dump().c_str());
    return 0;
  }
  if (verb == "keychain-set" && args.size() == 3) {
    Lock lock;
    Json k = loadItems();
    Json& items = k["items"];
    auto it = findItem(items, args[0], args[1], false, false);
    if (it != items.end())
      (*it)["password"] = args[2];
    else
      items.push_back(Json{{"service", args[0]}, {"account", args[1]}, {"password", args[2]}});
    if (auto failed = saveItems(k, "keychain-set")) return *failed;
    return 0;
  }
  if ((verb == "keychain-get" || verb == "keychain-delete") && args.size() == 2) {
    Lock lock;
    Json k = loadItems();
    Json& items = k["items"];
    auto it = findItem(items, args[0], args[1], false, false);
    if (it == items.end()) {
      std::fputs("macsim: no such keychain item\n", stderr);
      return kItemNotFound;
    }
    if (verb == "keychain-get") {
      std::printf("%s\n", (*it)["password"].get<std::string>().c_str());
    } else {
      items.erase(it);
      if (auto failed = saveItems(k, "keychain-delete")) return *failed;
    }
    return 0;
  }
  std::fputs(
      "usage: macsim keychain-set SERVICE ACCOUNT PASSWORD | keychain-get SERVICE ACCOUNT |\n"
      "       keychain-delete SERVICE ACCOUNT | keychain-list\n",
      stderr);
  return 2;
}

}  // namespace macsim
