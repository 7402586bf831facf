#include "platform/macos/applescript.h"

#include "core/text.h"
#include "core/text_format.h"

namespace zanto {

using platform::macos::MacLayout;

namespace {

std::string osascript(const MacLayout& mac) {
  return mac.path("/usr/bin/osascript");
}

}  // namespace

std::string appleScriptString(std::string_view text) {
  // AppleScript knows only the escapes \" \\ \n \r \t; any other control
  // character is joined in as (character id N), so every text comes through
  // exactly and none can end the literal. Bytes that are not UTF-8 become
  // U+FFFD: a script must be text.
  std::string out = "\"";
  // Set once a character had to be joined with &, which turns the literal into an expression.
  bool joined = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = decodeUtf8(text.substr(i));
    // A zero length would never advance i, so the loop ends here.
    if (len == 0) break;
    i += len;
    switch (r) {
      // Each continue goes on with the next character of the text, past the appending code below
      // the switch.
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      // Closes the literal, joins the character and opens a new literal: a, code 1, b gives "a" &
      // (character id 1) & "b".
      out += "\" & (character id " + std::to_string(static_cast<unsigned>(r)) + ") & \"";
      joined = true;
    } else {
      appendUtf8(out, r);
    }
  }
  out += "\"";
  // The parentheses keep a joined text one operand, so that words following it, such as "with
  // title", apply to the whole.
  return joined ? "(" + out + ")" : out;
}

std::string notificationScript(std::string_view title, std::string_view body) {
  return "display notification " + appleScriptString(body) + " with title " +
         appleScriptString(title);
}

std::string hiddenAnswerScript(std::string_view prompt, std::string_view okButton) {
  // okButton goes in twice, because the default button must name one of the listed buttons
  // exactly.
  return "text returned of (display dialog " + appleScriptString(prompt) +
         " default answer \"\" with hidden answer buttons {\"Annuler\", " +
         appleScriptString(okButton) + "} default button " + appleScriptString(okButton) +
         " with title \"ZANTO Sorvane\")";
}

std::string codeDialogScript(std::string_view prompt, std::string_view title) {
  return "text returned of (display dialog " + appleScriptString(prompt) +
         " default answer \"\" buttons {\"Annuler\", \"Verifier\"} default button \"Verifier\" "
         "cancel button \"Annuler\" with title " +
         appleScriptString(title) + " with icon caution)";
}

std::string approvalDialogScript(std::string_view prompt, std::string_view title) {
  return buttonsDialogScript(prompt, title, {"Refuser", "Autoriser"}, "Autoriser", "Refuser");
}

// defaultButton and cancelButton must each equal an entry of buttons. Pressing the cancel button
// raises a script error instead of returning a button record, so a refusal shows as a failed
// command.
std::string buttonsDialogScript(std::string_view prompt, std::string_view title,
                                const std::vector<std::string_view>& buttons,
                                std::string_view defaultButton, std::string_view cancelButton) {
  std::string list;
  for (auto b : buttons) list += (list.empty() ? "" : ", ") + appleScriptString(b);
  return "display dialog " + appleScriptString(prompt) + " with title " + appleScriptString(title) +
         " buttons {" + list + "} default button " + appleScriptString(defaultButton) +
         " cancel button " + appleScriptString(cancelButton) + " with icon caution";
}

// Takes the rest of the line after the marker, so "button returned:Autoriser\n" gives "Autoriser".
// Without the marker the whole trimmed output is returned, which may be an error text, so compare
// it with the expected button name.
std::string returnedButton(std::string_view output) {
  constexpr std::string_view kReturned = "button returned:";
  std::string_view text = trimSpace(output);
  const auto at = text.find(kReturned);
  if (at == std::string_view::npos) return std::string(text);
  text = text.substr(at + kReturned.size());
  return std::string(trimSpace(text.substr(0, text.find('\n'))));
}

std::string chooseFileScript(std::string_view prompt) {
  return "POSIX path of (choose file with prompt " + appleScriptString(prompt) + ")";
}

std::string quitApplicationsScript(const std::vector<std::string>& appIds) {
  std::string script = "\n";
  // A try block of its own for each application lets the script go on to the next when one cannot
  // be told to quit. An empty list leaves a single line feed.
  for (const auto& id : appIds)
    script += "try\n  tell application id " + appleScriptString(id) + " to quit\nend try\n";
  return script;
}

CommandResult runAppleScript(const MacLayout& mac, const std::string& script,
                             std::chrono::milliseconds timeout) {
  return runCommand(osascript(mac), {"-e", script}, CommandOptions(timeout));
}

CommandResult runAppleScriptInput(const MacLayout& mac, const std::string& script,
                                  std::chrono::milliseconds timeout) {
  return runCommand(osascript(mac), {}, CommandOptions(timeout, script));
}

void showNotification(const MacLayout& mac, std::string_view title, std::string_view body,
                      std::chrono::milliseconds timeout) {
  runAppleScript(mac, notificationScript(title, body), timeout);
}

void requestHostsQuit(const MacLayout& mac, const std::vector<std::string>& appIds,
                      std::chrono::milliseconds timeout) {
  runAppleScript(mac, quitApplicationsScript(appIds), timeout);
}

}  // namespace zanto
