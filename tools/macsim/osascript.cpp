// osascript: understands the handful of AppleScript forms the agent sends
// (notifications, text and button dialogs, the file chooser, quit requests).
// A dialog takes the next queued answer; with none queued it is cancelled the
// way the real tool reports a cancel.
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "state.h"

namespace macsim {
namespace {

struct Token {
  enum Kind { Word, Text, Punct, Number } kind;
  std::string value;
};

struct ScriptError {
  std::string message;
};

void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// String literals take AppleScript's own escapes only (\" \\ \n \r \t); any
// other backslash sequence is a syntax error, as in the real tool. Other
// characters reach a script as (character id N) joined with "&".
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto isWordChar = [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c >= 0x80;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char ch = s[i];
        if (ch == '"') {
          closed = true;
          ++i;
          break;
        }
        if (ch != '\\') {
          value.push_back(ch);
          ++i;
          continue;
        }
        if (i + 1 >= s.size()) break;
        char e = s[i + 1];
        i += 2;
        switch (e) {
          case '"':
            value.push_back('"');
            break;
          case '\\':
            value.push_back('\\');
            break;
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          default:
            throw ScriptError{"Expected “\"” but found unknown token. (-2741)"};
        }
      }
      if (!closed) throw ScriptError{"Expected “\"” but found end of script. (-2741)"};
      out.push_back({Token::Text, value});
    } else if (c == '{' || c == '}' || c == '(' || c == ')' || c == ',' || c == ':' || c == '&') {
      out.push_back({Token::Punct, std::string(1, static_cast<char>(c))});
      ++i;
    } else if (std::isdigit(c)) {
      std::size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Token::Number, std::string(s.substr(start, i - start))});
    } else if (isWordChar(c)) {
      std::size_t start = i;
      while (i < s.size() && isWordChar(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Token::Word, std::string(s.substr(start, i - start))});
    } else {
      throw ScriptError{"A unknown token can’t go here. (-2740)"};
    }
  }
  return out;
}

struct Answer {
  enum Kind { None, Text, Cancel, Hang } kind = None;
  std::string text;
};

Answer takeAnswer() {
  Lock lock;
  std::string path = statePath("answers.json");
  Json queue = readJson(path, Json::array());
  if (!queue.is_array() || queue.empty()) return {};
  Json first = queue.front();
  queue.erase(queue.begin());
  writeJson(path, queue);
  Answer a;
  std::string kind = first.value("kind", "text");
  if (kind == "cancel")
    a.kind = Answer::Cancel;
  else if (kind == "hang")
    a.kind = Answer::Hang;
  else
    a.kind = Answer::Text;
  a.text = first.value("text", "");
  return a;
}

void recordDialog(const Json& shown) {
  Lock lock;
  appendLine(statePath("dialogs.log"),
             shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct Cancelled {};

class Interpreter {
 public:
  explicit Interpreter(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Runs every statement; the value of the last one is the script's result.
  std::optional<std::string> run() {
    std::optional<std::string> result;
    while (pos_ < t_.size()) result = statement();
    return result;
  }

 private:
  bool atWord(std::string_view w, std::size_t ahead = 0) const {
    std::size_t p = pos_ + ahead;
    return p < t_.size() && t_[p].kind == Token::Word && t_[p].value == w;
  }
  bool atPunct(std::string_view p) const {
    return pos_ < t_.size() && t_[pos_].kind == Token::Punct && t_[pos_].value == p;
  }
  [[noreturn]] void syntax(std::string_view what) const {
    std::string found = pos_ < t_.size() ? t_[pos_].value : "end of script";
    throw ScriptError{fmt::format("Expected {} but found {}. (-2741)", what, found)};
  }
  void expectWord(std::string_view w) {
    if (!atWord(w)) syntax(fmt::format("“{}”", w));
    ++pos_;
  }
  void expectPunct(std::string_view p) {
    if (!atPunct(p)) syntax(fmt::format("“{}”", p));
    ++pos_;
  }
  // A string: literals, (character id N) and parenthesised strings joined by "&".
  std::string text() {
    std::string out = textTerm();
    while (atPunct("&")) {
      ++pos_;
      out += textTerm();
    }
    return out;
  }
  std::string textTerm() {
    if (atPunct("(")) {
      ++pos_;
      std::string inner = text();
      expectPunct(")");
      return inner;
    }
    if (atWord("character") && atWord("id", 1)) {
      pos_ += 2;
      if (pos_ >= t_.size() || t_[pos_].kind != Token::Number) syntax("number");
      const std::string& digits = t_[pos_++].value;
      unsigned long id = digits.size() > 7 ? 0x110000 : std::stoul(digits);
      if (id > 0x10FFFF) throw ScriptError{"Invalid character id. (-1700)"};
      std::string out;
      appendUtf8(out, id);
      return out;
    }
    if (pos_ >= t_.size() || t_[pos_].kind != Token::Text) syntax("string");
    return t_[pos_++].value;
  }
  std::string textOrNumber() {
    if (pos_ < t_.size() && (t_[pos_].kind == Token::Text || t_[pos_].kind == Token::Number))
      return t_[pos_++].value;
    syntax("string or number");
  }

  std::optional<std::string> statement() {
    if (atWord("try")) {
      ++pos_;
      std::optional<std::string> result;
      while (!(atWord("end") && atWord("try", 1))) {
        if (pos_ >= t_.size()) syntax("“end try”");
        result = statement();
      }
      pos_ += 2;
      return result;
    }
    if (atWord("tell")) return tellQuit();
    return expression();
  }

  std::optional<std::string> tellQuit() {
    expectWord("tell");
    expectWord("application");
    bool byId = atWord("id");
    if (byId) ++pos_;
    std::string app = text();
    expectWord("to");
    expectWord("quit");
    Lock lock;
    appendLine(statePath("quits.log"), app);
    return std::nullopt;
  }

  std::optional<std::string> expression() {
    if (atWord("text") && atWord("returned", 1) && atWord("of", 2)) {
      pos_ += 3;
      Json record = parenthesized();
      if (!record.contains("text returned"))
        throw ScriptError{"Can’t get text returned of the result. (-1728)"};
      return record["text returned"].get<std::string>();
    }
    if (atWord("button") && atWord("returned", 1) && atWord("of", 2)) {
      pos_ += 3;
      Json record = parenthesized();
      return record.value("button returned", "");
    }
    if (atWord("POSIX") && atWord("path", 1) && atWord("of", 2)) {
      pos_ += 3;
      Json chosen = parenthesized();
      return chosen.value("path", "");
    }
    Json value = command();
    if (value.is_null()) return std::nullopt;
    if (value.contains("path")) return "alias " + value["path"].get<std::string>();
    std::string out = fmt::format("button returned:{}", value.value("button returned", ""));
    if (value.contains("text returned"))
      out += fmt::format(", text returned:{}", value["text returned"].get<std::string>());
    return out;
  }

  Json parenthesized() {
    if (atPunct("(")) {
      ++pos_;
      Json v = command();
      expectPunct(")");
      return v;
    }
    return command();
  }

  Json command() {
    if (atWord("display") && atWord("notification", 1)) {
      pos_ += 2;
      return notification();
    }
    if (atWord("display") && atWord("dialog", 1)) {
      pos_ += 2;
      return dialog();
    }
    if (atWord("choose") && atWord("file", 1)) {
      pos_ += 2;
      return chooseFile();
    }
    syntax("command");
  }

  Json notification() {
    Json shown = Json::object();
    shown["title"] = "";
    shown["body"] = text();
    for (;;) {
      if (atWord("with") && atWord("title", 1)) {
        pos_ += 2;
        shown["title"] = text();
      } else if (atWord("subtitle")) {
        ++pos_;
        shown["subtitle"] = text();
      } else if (atWord("sound") && atWord("name", 1)) {
        pos_ += 2;
        shown["sound"] = text();
      } else {
        break;
      }
    }
    Lock lock;
    appendLine(statePath("notifications.log"),
               shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return nullptr;
  }

  Json dialog() {
    Json shown = Json::object();
    shown["kind"] = "dialog";
    shown["prompt"] = text();
    shown["title"] = "";
    shown["buttons"] = Json::array({"Cancel", "OK"});
    std::string defaultButton, cancelButton;
    bool hasAnswer = false, hidden = false;
    for (;;) {
      if (atWord("default") && atWord("answer", 1)) {
        pos_ += 2;
        shown["default_answer"] = text();
        hasAnswer = true;
      } else if (atWord("with") && atWord("hidden", 1) && atWord("answer", 2)) {
        pos_ += 3;
        hidden = true;
      } else if (atWord("hidden") && atWord("answer", 1)) {
        pos_ += 2;
        if (atWord("true")) ++pos_;
        hidden = true;
      } else if (atWord("buttons")) {
        ++pos_;
        expectPunct("{");
        Json buttons = Json::array();
        while (!atPunct("}")) {
          buttons.push_back(text());
          if (atPunct(",")) ++pos_;
        }
        ++pos_;
        shown["buttons"] = buttons;
      } else if (atWord("default") && atWord("button", 1)) {
        pos_ += 2;
        defaultButton = textOrNumber();
      } else if (atWord("cancel") && atWord("button", 1)) {
        pos_ += 2;
        cancelButton = textOrNumber();
      } else if (atWord("with") && atWord("title", 1)) {
        pos_ += 2;
        shown["title"] = text();
      } else if (atWord("with") && atWord("icon", 1)) {
        pos_ += 2;
        if (pos_ >= t_.size()) syntax("icon");
        shown["icon"] = t_[pos_++].value;
      } else if (atWord("giving") && atWord("up", 1) && atWord("after", 2)) {
        pos_ += 3;
        shown["giving_up_after"] = textOrNumber();
      } else {
        break;
      }
    }
    const Json& buttons = shown["buttons"];
    auto buttonName = [&](const std::string& ref) -> std::string {
      if (!ref.empty() && std::all_of(ref.begin(), ref.end(), ::isdigit)) {
        std::size_t n = std::stoul(ref);
        if (n >= 1 && n <= buttons.size()) return buttons[n - 1].get<std::string>();
      }
      return ref;
    };
    defaultButton = buttonName(defaultButton);
    cancelButton = buttonName(cancelButton);
    // Without a cancel button named, a button called "Cancel" (or its French
    // name) cancels, as on a Mac.
    if (cancelButton.empty()) {
      for (const auto& b : buttons) {
        std::string name = b.get<std::string>();
        if (name == "Cancel" || name == "Annuler") cancelButton = name;
      }
    }
    shown["hidden_answer"] = hidden;
    shown["default_button"] = defaultButton;
    shown["cancel_button"] = cancelButton;

    Answer a = takeAnswer();
    if (a.kind == Answer::Hang) {
      shown["answer"] = "hang";
      recordDialog(shown);
      hangForever();
    }
    std::string button;
    if (a.kind == Answer::Text) {
      button = hasAnswer
                   ? (defaultButton.empty() ? buttons.back().get<std::string>() : defaultButton)
                   : a.text;
    }
    if (a.kind != Answer::Text || (!cancelButton.empty() && button == cancelButton)) {
      shown["cancelled"] = true;
      recordDialog(shown);
      throw Cancelled{};
    }
    shown["cancelled"] = false;
    shown["button"] = button;
    if (hasAnswer) shown["answer"] = a.text;
    recordDialog(shown);
    Json result = Json::object();
    result["button returned"] = button;
    if (hasAnswer) result["text returned"] = a.text;
    return result;
  }

  Json chooseFile() {
    Json shown = Json::object();
    shown["kind"] = "choose file";
    shown["prompt"] = "";
    for (;;) {
      if (atWord("with") && atWord("prompt", 1)) {
        pos_ += 2;
        shown["prompt"] = text();
      } else if (atWord("of") && atWord("type", 1)) {
        pos_ += 2;
        expectPunct("{");
        while (!atPunct("}")) {
          text();
          if (atPunct(",")) ++pos_;
        }
        ++pos_;
      } else {
        break;
      }
    }
    Answer a = takeAnswer();
    if (a.kind == Answer::Hang) {
      recordDialog(shown);
      hangForever();
    }
    if (a.kind != Answer::Text) {
      shown["cancelled"] = true;
      recordDialog(shown);
      throw Cancelled{};
    }
    shown["cancelled"] = false;
    shown["answer"] = a.text;
    recordDialog(shown);
    return Json{{"path", a.text}};
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
};

}  // namespace

int osascriptMain(const std::vector<std::string>& args) {
  applyDelay("osascript");
  std::vector<std::string> lines;
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-e" && i + 1 < args.size()) {
      lines.push_back(args[++i]);
    } else if ((args[i] == "-l" || args[i] == "-s") && i + 1 < args.size()) {
      ++i;
    } else if (!args[i].empty() && args[i][0] != '-') {
      file = args[i];
      break;  // the rest are the script's own arguments
    }
  }
  std::string script;
  if (!lines.empty()) {
    for (std::size_t i = 0; i < lines.size(); ++i) script += (i ? "\n" : "") + lines[i];
  } else if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "osascript: %s: No such file or directory\n", file.c_str());
      return 1;
    }
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  std::string failure = faultValue("osascript-error");
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  try {
    Interpreter interp(tokenize(script));
    auto result = interp.run();
    if (result) std::printf("%s\n", result->c_str());
    return 0;
  } catch (const Cancelled&) {
    std::fprintf(stderr, "0:%zu: execution error: User canceled. (-128)\n", script.size());
    return 1;
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "0:%zu: syntax error: %s\n", script.size(), e.message.c_str());
    return 1;
  }
}

int answerVerb(const std::vector<std::string>& args) {
  Json item = Json::object();
  if (args.empty()) {
    std::fputs("usage: macsim answer TEXT | --cancel | --hang | --text TEXT\n", stderr);
    return 2;
  }
  if (args[0] == "--cancel") {
    item["kind"] = "cancel";
  } else if (args[0] == "--hang") {
    item["kind"] = "hang";
  } else if (args[0] == "--text" && args.size() >= 2) {
    item["kind"] = "text";
    item["text"] = args[1];
  } else {
    item["kind"] = "text";
    item["text"] = args[0];
  }
  Lock lock;
  std::string path = statePath("answers.json");
  Json queue = readJson(path, Json::array());
  if (!queue.is_array()) queue = Json::array();
  queue.push_back(item);
  writeJson(path, queue);
  return 0;
}

int notificationsVerb(const std::vector<std::string>& args) {
  bool json = !args.empty() && args[0] == "--json";
  Lock lock(false);
  for (const auto& line : readLines(statePath("notifications.log"))) {
    if (json) {
      std::printf("%s\n", line.c_str());
      continue;
    }
    Json n = Json::parse(line, nullptr, false);
    if (n.is_discarded()) continue;
    std::printf("%s\t%s\n", n.value("title", "").c_str(), n.value("body", "").c_str());
  }
  return 0;
}

int dialogsVerb(const std::vector<std::string>&) {
  Lock lock(false);
  for (const auto& line : readLines(statePath("dialogs.log"))) std::printf("%s\n", line.c_str());
  return 0;
}

int quitsVerb(const std::vector<std::string>&) {
  Lock lock(false);
  for (const auto& line : readLines(statePath("quits.log"))) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace macsim
