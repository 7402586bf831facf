#include "platform/macos/mac_desktop.h"

#include <sys/stat.h>

#include "core/command.h"
#include "core/log.h"
#include "core/start_program.h"
#include "core/text.h"
#include "core/util.h"
#include "os/paths.h"
#include "platform/macos/applescript.h"

namespace zanto {
namespace {

constexpr std::string_view kOpener = "/usr/bin/open";

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Not the negation of isDirectory: for a missing path both are false, since stat fails first. stat
// follows symbolic links, so a link to a browser binary counts as present.
bool isNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A HOME made only of blanks counts as unknown, which keeps the app paths below from being built
// on it. Any other value is returned untrimmed.
std::string homeOrEmpty() {
  std::string home = platform::homeDir();
  return trimSpace(home).empty() ? std::string() : home;
}

// A dialog killed at its time-out was left unanswered; any other failing exit
// is a dismissal. The tool's words stay, for the log.
std::unexpected<Error> noAnswer(const CommandResult& r) {
  const Error& e = r.outcome.error();
  return fail(e.kind == ErrorKind::TimedOut ? ErrorKind::TimedOut : ErrorKind::Cancelled,
              e.message);
}

std::unexpected<Error> dismissed() {
  return fail(ErrorKind::Cancelled, std::string(kDialogDismissed));
}

Status started(const Result<pid_t>& run) {
  if (!run) return fail(run.error());
  return {};
}

}  // namespace

std::string macLauncherAppPath() {
  std::string home = homeOrEmpty();
  if (home.empty()) return {};
  return joinPath(home, "Applications/ZANTO Sorvane.app");
}

std::string macMenuBarAppPath() {
  std::string home = homeOrEmpty();
  if (home.empty()) return {};
  return joinPath(home, "Library/Application Support/ZANTO/Sorvane/ZANTO Sorvane Menu.app");
}

namespace platform::macos {

// A secret body goes to osascript on standard input: argument lists are
// visible to every local user.
void MacDesktop::notify(std::string_view title, std::string_view body, bool secretBody,
                        std::chrono::milliseconds timeout) {
  if (!secretBody) {
    showNotification(mac_, title, body, timeout);
    return;
  }
  std::string script = notificationScript(title, body) + "\n";
  CommandOptions options(timeout, std::move(script));
  runCommand(mac_.path("/usr/bin/osascript"), {}, options);
  wipe(*options.input);
}

Result<Secret> MacDesktop::askHidden(std::string_view prompt, std::string_view okButton,
                                     std::chrono::milliseconds timeout) {
  CommandResult r = runAppleScript(mac_, hiddenAnswerScript(prompt, okButton), timeout);
  Result<Secret> answer =
      r.ok() ? Result<Secret>(Secret::copyOf(trimSpace(r.output))) : noAnswer(r);
  wipeAll(r.output);
  return answer;
}

Result<std::string> MacDesktop::askCode(std::string_view prompt, std::string_view title,
                                        std::chrono::milliseconds timeout) {
  CommandResult r = runAppleScript(mac_, codeDialogScript(prompt, title), timeout);
  if (!r.ok()) return noAnswer(r);
  return std::move(r.output);
}

Result<std::string> MacDesktop::askButtons(const ButtonsDialog& d) {
  CommandResult r = runAppleScript(
      mac_, buttonsDialogScript(d.prompt, d.title, d.buttons, d.defaultButton, d.cancelButton),
      d.timeout);
  if (!r.ok()) return noAnswer(r);
  return returnedButton(r.output);
}

Result<std::string> MacDesktop::chooseFile(std::string_view prompt,
                                           std::chrono::milliseconds timeout) {
  CommandResult r = runAppleScript(mac_, chooseFileScript(prompt), timeout);
  if (!r.ok()) return noAnswer(r);
  std::string_view path = trimSpace(r.output);
  if (path.empty()) return dismissed();
  return std::string(path);
}

Status MacDesktop::openDashboard(std::string_view address) {
  for (auto candidate : kBrowserCandidates) {
    std::string browser = mac_.path(candidate);
    if (!isNonDirectory(browser)) continue;
    return started(startProgram(
        browser, {"--app=" + std::string(address), "--start-maximized", "--no-first-run"}));
  }
  return started(startProgram(mac_.path(kOpener), {std::string(address)}));
}

Status MacDesktop::openFile(std::string_view path) {
  return started(startProgram(mac_.path(kOpener), {cleanPath(path)}));
}

bool MacDesktop::startHosts(const HostActions&) {
  const std::string launcher = macLauncherAppPath();
  const std::string menu = macMenuBarAppPath();
  if (!menu.empty()) {
    if (isDirectory(menu)) {
      auto run = startProgram(mac_.path(kOpener), {"-g", "-n", menu});
      if (!run) {
        logf("MACOS MENU BAR AGENT launch failed app=%q error=%q", menu, run.error().message);
      } else {
        logf("MACOS MENU BAR AGENT launch requested app=%q mode=fresh-instance", menu);
      }
    } else {
      logf("MACOS MENU BAR AGENT unavailable app=%q; reinstall ZANTO Sorvane", menu);
    }
  }
  if (!launcher.empty() && isDirectory(launcher)) {
    logf("MACOS UI HOST ready launcher=%q menu=%q mode=dual-native-applet", launcher, menu);
  } else {
    logf("MACOS UI HOST unavailable launcher=%q; install with INSTALL-ZANTO-SORVANE.command",
         launcher);
  }
  return false;
}

void MacDesktop::quitHosts(std::chrono::milliseconds timeout) {
  requestHostsQuit(mac_, {std::string(kMenuBarBundleID), std::string(kLauncherBundleID)}, timeout);
}

UserFolders MacDesktop::userFolders() {
  const std::string home = homeOrEmpty();
  if (home.empty()) return {};
  return {joinPath(home, "Downloads"), joinPath(home, "Desktop")};
}

}  // namespace platform::macos
}  // namespace zanto
