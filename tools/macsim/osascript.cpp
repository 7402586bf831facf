// osascript: understands the handful of AppleScript forms the agent sends
// (notifications, text and button dialogs, the file chooser, quit requests).
// A dialog takes the next queued answer; with none queued it is cancelled the
// way the real tool reports a cancel.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "script_text.h"
#include "state.h"

namespace macsim {
namespace {

// One entry of the answer queue in memory. The kind None means the queue was empty, and both
// dialog forms treat it like a cancel.
struct Answer {
  enum Kind { None, Text, Cancel, Hang } kind = None;
  std::string text;
  int holdMs = 0;  // how long the dialog stays on the desk before the answer
};

Answer takeAnswer() {
  // Covers the read, the removal and the write back, so two dialogs open at once cannot take the
  // same answer.
  Lock lock;
  std::string path = statePath("answers.json");
  Json queue = readJson(path, Json::array());
  if (!queue.is_array() || queue.empty()) return {};
  Json first = queue.front();
  queue.erase(queue.begin());
  writeJson(path, queue);
  Answer a;
  // An entry with no kind, or with one not known here, counts as text.
  std::string kind = first.value("kind", "text");
  if (kind == "cancel")
    a.kind = Answer::Cancel;
  else if (kind == "hang")
    a.kind = Answer::Hang;
  else
    a.kind = Answer::Text;
  a.text = first.value("text", "");
  a.holdMs = first.value("hold_ms", 0);
  return a;
}

// The dialogs on the desk: the processes showing one (desk.json). A run
// killed at its caller's time-out leaves its entry behind; the next look
// finds the process gone and drops it.
class OnDesk {
 public:
  // Rewrites the list with the living processes plus this one. If it holds 410 and 411, 410 has
  // ended and this process is 500, the file becomes 411 and 500 and count() gives 2. The lock ends
  // with the constructor, so others can open dialogs while this one waits.
  OnDesk() {
    Lock lock;
    Json alive = Json::array();
    for (const auto& pid : readJson(statePath("desk.json"), Json::array())) {
      if (!pid.is_number_integer()) continue;
      // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists
      // but belongs to another user, so it still counts.
      if (::kill(pid.get<pid_t>(), 0) == 0 || errno == EPERM) alive.push_back(pid);
    }
    alive.push_back(::getpid());
    count_ = static_cast<int>(alive.size());
    writeJson(statePath("desk.json"), alive);
  }
  // Reads the file again, since other dialogs may have come or gone meanwhile, and takes out only
  // its own number. It also runs when Cancelled or ScriptError unwinds the stack.
  ~OnDesk() {
    Lock lock;
    Json kept = Json::array();
    for (const auto& pid : readJson(statePath("desk.json"), Json::array()))
      if (pid != ::getpid()) kept.push_back(pid);
    writeJson(statePath("desk.json"), kept);
  }
  // A copy would remove the process from the desk when it was destroyed, while the original dialog
  // was still showing.
  OnDesk(const OnDesk&) = delete;
  OnDesk& operator=(const OnDesk&) = delete;
  // Dialogs on the desk when this one appeared, itself included.
  int count() const { return count_; }

 private:
  int count_ = 0;
};

Answer takeAnswerOnDesk(Json& shown, const OnDesk& desk) {
  shown["on_desk"] = desk.count();
  Answer a = takeAnswer();
  // The wait comes after takeAnswer has let go of the lock, so other dialogs can appear and take
  // their answers during the hold.
  if (a.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.holdMs));
  return a;
}

void recordDialog(const Json& shown) {
  Lock lock;
  // The indent of -1 keeps each object on one line, which the log's readers depend on. The replace
  // handler swaps invalid UTF-8 for a substitute character, where the default would throw.
  appendLine(statePath("dialogs.log"),
             shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Carries a cancel from dialog or chooseFile out through the interpreter to osascriptMain, which
// turns it into error -128 and exit status 1.
struct Cancelled {};

class Interpreter : public TokenCursor {
 public:
  explicit Interpreter(std::vector<Token> tokens) : TokenCursor(std::move(tokens)) {}

  // Runs every statement; the value of the last one is the script's result.
  std::optional<std::string> run() {
    std::optional<std::string> result;
    while (pos_ < t_.size()) result = statement();
    return result;
  }

 private:
  std::optional<std::string> statement() {
    if (atWord("try")) {
      ++pos_;
      std::optional<std::string> result;
      // Looks two words ahead, so an "end" followed by something else does not close the block.
      // The block's value is that of its last statement, and an empty block has none.
      while (!(atWord("end") && atWord("try", 1))) {
        // Tokens ran out before the block was closed; without this test the loop would go on past
        // the end.
        if (pos_ >= t_.size()) syntax("“end try”");
        result = statement();
      }
      pos_ += 2;
      return result;
    }
    if (atWord("tell")) return tellQuit();
    return expression();
  }

  // Accepts an application given by name or by id and logs only the quoted text, so both forms
  // look alike in quits.log. Nothing is printed, since there is no result.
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
      // Only a dialog with a default answer has this key. Asking for it on any other result fails
      // here.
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
    // A notification gives null, so a script that ends with one prints nothing.
    if (value.is_null()) return std::nullopt;
    // Only chooseFile sets a path. A bare "choose file" prints it after "alias ", while "POSIX
    // path of" above gives the path alone.
    if (value.contains("path")) return "alias " + value["path"].get<std::string>();
    // A dialog with a default answer, closed with OK after the text blue, prints "button
    // returned:OK, text returned:blue".
    std::string out = fmt::format("button returned:{}", value.value("button returned", ""));
    if (value.contains("text returned"))
      out += fmt::format(", text returned:{}", value["text returned"].get<std::string>());
    return out;
  }

  // The brackets are optional: "text returned of (display dialog ...)" and the same without them
  // read alike.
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
    // There is no return after this, so syntax must leave by throwing.
    syntax("command");
  }

  Json notification() {
    Json shown = Json::object();
    shown["title"] = "";
    shown["body"] = text();
    // The options may come in any order. The first token that starts none of them ends the loop
    // and is left for the next statement.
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
    // Taken only once the whole statement has been read, so a syntax error in it logs nothing.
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
    // Reads the options in any order until a token fits none. Several share a first word, such as
    // "default answer" and "default button", so each test looks at the following words before
    // moving pos_.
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
        // Takes the token's value whatever its kind, since an icon may be a bare word such as
        // caution as well as a string or a number.
        shown["icon"] = t_[pos_++].value;
      } else if (atWord("giving") && atWord("up", 1) && atWord("after", 2)) {
        pos_ += 3;
        shown["giving_up_after"] = textOrNumber();
      } else {
        break;
      }
    }
    const Json& buttons = shown["buttons"];
    // Turns a button number, counted from 1, into its label. With the buttons No and Yes, "2"
    // becomes Yes; "7" is out of range and comes back unchanged, as does a label.
    auto buttonName = [&](const std::string& ref) -> std::string {
      if (!ref.empty() && std::all_of(ref.begin(), ref.end(), ::isdigit)) {
        std::size_t n = std::stoul(ref);
        if (n >= 1 && n <= buttons.size()) return buttons[n - 1].get<std::string>();
      }
      return ref;
    };
    // Numbers become labels before the cancel test further down, which compares labels.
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

    // Placed on the desk only after the statement has been read, so a syntax error in the dialog
    // never counts as a dialog shown. The entry goes when this method returns or throws.
    OnDesk desk;
    Answer a = takeAnswerOnDesk(shown, desk);
    if (a.kind == Answer::Hang) {
      shown["answer"] = "hang";
      // Logged before the hang, as nothing after it would run; a test can still see the dialog
      // that blocked.
      recordDialog(shown);
      hangForever();
    }
    std::string button;
    // With a text field, the queued text is what was typed and the default button, or else the
    // last one, is pressed. Without a field, the text is the button's label. So "Now" presses Now
    // in a plain dialog, but is typed into one with a default answer.
    if (a.kind == Answer::Text) {
      button = hasAnswer
                   ? (defaultButton.empty() ? buttons.back().get<std::string>() : defaultButton)
                   : a.text;
    }
    // An empty queue, a queued cancel and a press of the cancel button all end the same way.
    // Answering "Cancel" to a plain dialog with the standard buttons therefore throws too.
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
    // Set only when there was a text field; expression relies on the key being absent otherwise.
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
          // The types are read to get past them, but are neither recorded nor compared with the
          // chosen file.
          text();
          if (atPunct(",")) ++pos_;
        }
        ++pos_;
      } else {
        break;
      }
    }
    OnDesk desk;
    Answer a = takeAnswerOnDesk(shown, desk);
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
    // The queued text is passed on as the path without looking for it on disk. The "path" key is
    // how expression tells this result from a dialog's.
    return Json{{"path", a.text}};
  }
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
      // Skips the option's value, which would otherwise be taken for the script file.
      ++i;
    } else if (!args[i].empty() && args[i][0] != '-') {
      file = args[i];
      break;  // the rest are the script's own arguments
    }
  }
  std::string script;
  // Lines given with -e win over a file, and standard input is read only when neither is given.
  // Several -e lines are joined with line breaks into one script.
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

  // Tested before the script is parsed, so a run failed this way shows no dialog and leaves the
  // answer queue as it was.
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
    // The character range in both messages always covers the whole script, from 0 to its length in
    // bytes; the place of the failure is not tracked.
    std::fprintf(stderr, "0:%zu: execution error: User canceled. (-128)\n", script.size());
    return 1;
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "0:%zu: syntax error: %s\n", script.size(), e.message.c_str());
    return 1;
  }
}

// Appends one entry to the queue that takeAnswer empties from the front, so answers are used in
// the order they were given. "--hold 500 Yes" queues the text Yes with a hold_ms of 500.
int answerVerb(const std::vector<std::string>& given) {
  Json item = Json::object();
  std::vector<std::string> args = given;
  int holdMs = 0;
  if (args.size() >= 2 && args[0] == "--hold") {
    holdMs = std::atoi(args[1].c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fputs("usage: macsim answer [--hold MS] TEXT | --cancel | --hang | --text TEXT\n", stderr);
    return 2;
  }
  // atoi gives 0 for text that is not a number, so such a hold, like a negative one, is left out
  // and the answer comes at once.
  if (holdMs > 0) item["hold_ms"] = holdMs;
  if (args[0] == "--cancel") {
    item["kind"] = "cancel";
  } else if (args[0] == "--hang") {
    // Queues a dialog that never gets an answer, for testing a caller's time-out.
    item["kind"] = "hang";
  } else if (args[0] == "--text" && args.size() >= 2) {
    // Lets a text that looks like an option be queued as text, such as "--text --cancel".
    item["kind"] = "text";
    item["text"] = args[1];
  } else {
    item["kind"] = "text";
    item["text"] = args[0];
  }
  Lock lock;
  std::string path = statePath("answers.json");
  Json queue = readJson(path, Json::array());
  // A file that holds something other than a list is replaced by a new queue, since push_back
  // needs an array.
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
    // Parses without exceptions, so a damaged line is skipped and the rest still print. With
    // --json the lines go out as stored, without being parsed.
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
