#pragma once
// Dialogs, notifications and quit requests: short AppleScripts run by
// /usr/bin/osascript. Every text put into a script travels as a string
// literal, so texts from outside (device and browser names, file names)
// cannot end the literal and become script.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/secret.h"
#include "platform/macos/mac_layout.h"

namespace zanto {

// The text as an AppleScript string: a double-quoted literal with its
// backslash escapes, other control characters joined as (character id N).
std::string appleScriptString(std::string_view text);

// Script forms.
std::string notificationScript(std::string_view title, std::string_view body);
// Hidden text entry with "Annuler" and okButton ("Valider" or "Confirmer"),
// titled "ZANTO Sorvane".
std::string hiddenAnswerScript(std::string_view prompt, std::string_view okButton);
// Visible code entry with "Annuler" and "Verifier" and the caution icon.
std::string codeDialogScript(std::string_view prompt, std::string_view title);
// "Refuser" or "Autoriser", with the caution icon.
std::string approvalDialogScript(std::string_view prompt, std::string_view title);
// Buttons left to right, the default and the cancel button, the caution icon.
std::string buttonsDialogScript(std::string_view prompt, std::string_view title,
                                const std::vector<std::string_view>& buttons,
                                std::string_view defaultButton, std::string_view cancelButton);
// The button that a dialog's output names ("button returned:Autoriser").
std::string returnedButton(std::string_view output);
// The POSIX path of a file chosen in the standard chooser.
std::string chooseFileScript(std::string_view prompt);
// One try block per application: tell application id ... to quit. A leading
// and a trailing line feed.
std::string quitApplicationsScript(const std::vector<std::string>& appIds);

// The Mac's osascript -e script, output and error together, killed at the
// time-out (kNotificationTimeout, kDialogTimeout... by purpose).
CommandResult runAppleScript(const platform::macos::MacLayout& mac, const std::string& script,
                             std::chrono::milliseconds timeout);

// The same, with the script on standard input, for scripts that carry a
// secret: argument lists are visible to every local user.
CommandResult runAppleScriptInput(const platform::macos::MacLayout& mac, const std::string& script,
                                  std::chrono::milliseconds timeout);

// Shows a notification and waits for osascript to exit (at most
// kNotificationTimeout); the result is ignored.
void showNotification(const platform::macos::MacLayout& mac, std::string_view title,
                      std::string_view body,
                      std::chrono::milliseconds timeout = kNotificationTimeout);

// Asks the applications to quit and waits for the script, at most the
// time-out; the result is ignored.
void requestHostsQuit(const platform::macos::MacLayout& mac, const std::vector<std::string>& appIds,
                      std::chrono::milliseconds timeout);

}  // namespace zanto
