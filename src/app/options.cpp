/*
 * Turns the argument list into an Options value and an outcome, driven by one table that gives
 * each option its name, its kind and its help line. parseOptions walks the arguments from left to
 * right, looks each name up in the table and passes the converted value to assign, which stores it
 * in the matching member. usageText prints the same table. A new option therefore needs both a row
 * in the table and a branch in assign.
 */
#include "app/options.h"

#include <algorithm>
#include <array>
#include <optional>

namespace zanto {
namespace {

enum class Kind { Bool, Text };

struct OptionSpec {
  const char* name;
  Kind kind;
  const char* help;
};

// The count must equal the number of rows: a spare element would have a null name, which the
// lookup in parseOptions must not compare. Row order matters only to the usage text.
constexpr std::array<OptionSpec, 6> kOptionSpecs{{
    {"autostart", Kind::Bool, "mark this launch as an automatic desktop-session startup"},
    {"background", Kind::Bool, "start ZANTO Sorvane silently in the tray/menu bar"},
    {"manual-server-pair", Kind::Bool,
     "enable the 6-digit manual ZANTO server pairing prompt (recovery only)"},
    {"reset-server-pairing", Kind::Bool, "forget the ZANTO server bridge pairing"},
    {"server", Kind::Text, "ZANTO server origin, e.g. https://zanto.example.com"},
    {"version", Kind::Bool, "print ZANTO Sorvane version and platform"},
}};

std::optional<bool> parseBool(const std::string& v) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes)
    if (v == y) return true;
  for (const char* n : no)
    if (v == n) return false;
  return std::nullopt;
}

// The caller fills b or text according to the option's kind; a name without a branch here is
// dropped silently.
void assign(Options& o, const std::string& name, bool b, const std::string& text) {
  if (name == "version")
    o.version = b;
  else if (name == "server")
    o.server = text;
  else if (name == "reset-server-pairing")
    o.resetServerPairing = b;
  else if (name == "manual-server-pair")
    o.manualServerPair = b;
  else if (name == "background")
    o.background = b;
  else if (name == "autostart")
    o.autostart = b;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      result.outcome = ParseOutcome::Error;
      result.message = "bad flag syntax: " + arg;
      return result;
    }
    std::string name = body;
    std::optional<std::string> value;
    // Only the first '=' splits, so "--server=a=b" gives the value "a=b". "--server=" gives an
    // empty value, which still counts as given.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto option = std::find_if(kOptionSpecs.begin(), kOptionSpecs.end(),
                               [&](const OptionSpec& s) { return name == s.name; });
    if (option == kOptionSpecs.end()) {
      if (name == "h" || name == "help") {
        result.outcome = ParseOutcome::Help;
        return result;
      }
      result.outcome = ParseOutcome::Error;
      result.message = "flag provided but not defined: -" + name;
      return result;
    }
    // A boolean does not take the next argument: "--background false" sets background to true, and
    // then "false" ends the parsing.
    if (option->kind == Kind::Bool) {
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) {
          result.outcome = ParseOutcome::Error;
          result.message =
              "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
          return result;
        }
        b = *parsed;
      }
      assign(result.options, name, b, {});
    } else {
      if (!value) {
        if (i + 1 >= args.size()) {
          result.outcome = ParseOutcome::Error;
          result.message = "flag needs an argument: -" + name;
          return result;
        }
        // The next argument is taken whatever it looks like, so "--server --version" sets the
        // server to "--version"; the increment keeps it from being parsed again.
        value = args[++i];
      }
      assign(result.options, name, false, *value);
    }
  }
  return result;
}

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& s : kOptionSpecs) {
    out += "  -";
    out += s.name;
    if (s.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += s.help;
    out += "\n";
  }
  return out;
}

}  // namespace zanto
