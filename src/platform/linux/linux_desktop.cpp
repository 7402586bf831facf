#include "platform/linux/linux_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/command.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/start_program.h"
#include "core/text.h"
#include "core/text_format.h"
#include "os/paths.h"
#include "platform/linux/user_dirs.h"

namespace zanto::platform::freedesktop {
namespace {

constexpr std::string_view kZenity = "zenity";
constexpr std::string_view kProduct = "ZANTO Sorvane";

// Chromium-family browsers, in order of preference, found on PATH.
constexpr std::array<std::string_view, 5> kBrowsers = {
    "microsoft-edge", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};

// A program named without a slash, as PATH finds it; empty when none.
std::string onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  // "/usr/local/bin::/usr/bin" gives "/usr/local/bin", an empty entry that is passed over, then
  // "/usr/bin". The last entry has no colon after it: substr then takes all that is left and the
  // loop ends.
  for (std::string_view rest = path; !rest.empty();) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    // stat follows symbolic links, so a link to a real program counts. The regular-file test is
    // needed because a directory can pass the execute test too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Zenity's own time-out, in whole seconds, a little after ours so that the
// run's time-out is the one that counts.
std::string zenityTimeout(std::chrono::milliseconds timeout) {
  // The division drops the fraction and the added second makes up for it: 1500 ms gives 2 and
  // 90000 ms gives 91. Rounding down alone would let zenity end first.
  return "--timeout=" + std::to_string(timeout.count() / 1000 + 1);
}

// A dialog's answer is its standard output alone.
CommandResult runZenity(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  CommandOptions options(timeout);
  options.outputOnly = true;
  return runCommand(kZenity, args, options);
}

// GTK's words when it cannot open the display it was given: zenity then
// ends with the status of a dismissal.
constexpr std::string_view kNoDisplayWords = "cannot open display";

// A dialog's run, or nothing when there was no screen to show it on (the
// session's display gone, a session without one), which is logged.
std::optional<CommandResult> runDialog(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  const std::string display = displayName();
  if (display.empty()) {
    logf("DESK DIALOG NO WINDOW display=none: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return std::nullopt;
  }
  CommandResult r = runZenity(args, timeout);
  if (!r.ok() && containsText(r.errorOutput, kNoDisplayWords)) {
    logf("DESK DIALOG NO WINDOW display=%q error=%q", display, trimSpace(r.errorOutput));
    return std::nullopt;
  }
  return r;
}

// What zenity exits with when its own time-out ends the dialog.
constexpr int kZenityTimedOut = 5;

// Killed at our time-out, or ended by zenity's own: left unanswered; any
// other failing exit is a dismissal. The tool's words stay, for the log.
std::unexpected<Error> noAnswer(const CommandResult& r) {
  const Error& e = r.outcome.error();
  const bool late = e.kind == ErrorKind::TimedOut || r.exitStatus == kZenityTimedOut;
  return fail(late ? ErrorKind::TimedOut : ErrorKind::Cancelled, e.message);
}

std::unexpected<Error> dismissed() {
  return fail(ErrorKind::Cancelled, std::string(kDialogDismissed));
}

std::unexpected<Error> noWindow() {
  return fail(ErrorKind::NoWindow, std::string(kNoWindowMessage));
}

Status started(const Result<pid_t>& run) {
  if (!run) return fail(run.error());
  return {};
}

// A call that fails or gets no reply in time counts as "not advertised", and notify then sends its
// text unescaped.
bool advertises(GDBusConnection* bus, std::string_view capability,
                std::chrono::milliseconds timeout) {
  auto caps =
      callMethod(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "org.freedesktop.Notifications", "GetCapabilities", nullptr, "(as)", timeout);
  if (!caps) return false;
  // The reply is a tuple holding one array, so the list is child 0. Each child value comes with a
  // reference of its own, which VariantPtr gives back.
  VariantPtr list(g_variant_get_child_value(caps->get(), 0));
  for (gsize i = 0, n = g_variant_n_children(list.get()); i < n; ++i) {
    VariantPtr item(g_variant_get_child_value(list.get(), i));
    if (capability == g_variant_get_string(item.get(), nullptr)) return true;
  }
  return false;
}

// An entry dialog's label takes "_x" as a keyboard shortcut, and zenity first
// reads its backslash escapes ("\n", "\101"): both doubled, the underscore and
// the backslash show as themselves. Line feeds pass as they are.
std::string labelText(std::string_view text) {
  std::string out;
  for (char c : validUtf8(text)) {
    if (c == '_' || c == '\\') out += c;
    out += c;
  }
  return out;
}

}  // namespace

std::string displayName() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// Each input character is looked at once, so the ampersand of an entity just written is not
// escaped again, as chained replacements could do. Bytes beyond ASCII pass unchanged, which keeps
// UTF-8 whole.
std::string plainMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::vector<std::string> hiddenEntryArguments(std::string_view prompt, std::string_view okButton,
                                              std::chrono::milliseconds timeout) {
  return {"--entry",
          "--hide-text",
          "--title=" + std::string(kProduct),
          "--text=" + labelText(prompt),
          "--ok-label=" + literalLabel(okButton),
          "--cancel-label=Annuler",
          zenityTimeout(timeout)};
}

std::vector<std::string> codeEntryArguments(std::string_view prompt, std::string_view title,
                                            std::chrono::milliseconds timeout) {
  return {"--entry",
          "--title=" + validUtf8(title),
          "--text=" + labelText(prompt),
          "--ok-label=Verifier",
          "--cancel-label=Annuler",
          "--window-icon=warning",
          zenityTimeout(timeout)};
}

std::vector<std::string> buttonsArguments(const ButtonsDialog& d) {
  std::vector<std::string> args = {"--question",
                                   "--no-markup",
                                   "--icon-name=dialog-warning",
                                   "--title=" + validUtf8(d.title),
                                   "--text=" + validUtf8(d.prompt),
                                   "--ok-label=" + literalLabel(d.defaultButton),
                                   "--cancel-label=" + literalLabel(d.cancelButton)};
  for (auto button : d.buttons)
    if (button != d.defaultButton && button != d.cancelButton)
      args.push_back("--extra-button=" + literalLabel(button));
  args.push_back(zenityTimeout(d.timeout));
  return args;
}

std::vector<std::string> fileChooserArguments(std::string_view prompt,
                                              std::chrono::milliseconds timeout) {
  return {"--file-selection", "--title=" + validUtf8(prompt), zenityTimeout(timeout)};
}

Result<std::string> chosenButton(const ButtonsDialog& d, bool succeeded, std::string_view output) {
  if (succeeded) return std::string(d.defaultButton);
  const std::string_view printed = trimSpace(output);
  for (auto button : d.buttons)
    if (!printed.empty() && printed == literalLabel(button) && button != d.cancelButton)
      return std::string(button);
  return dismissed();
}

// The body, a pairing code among others, travels in the D-Bus message: never
// on an argument list.
void LinuxDesktop::notify(std::string_view title, std::string_view body, bool /*secretBody*/,
                          std::chrono::milliseconds timeout) {
  // The caller gets no result from notify, so a missing bus or a refused message ends in the log.
  auto bus = session_.get();
  if (!bus) {
    logf("NOTIFY unavailable error=%q", bus.error().message);
    return;
  }
  std::string text = validUtf8(body);
  // Escaping is for servers that parse markup; others would show the entities literally. This
  // question and the message below each have the full time-out, so together they may wait twice
  // that long.
  if (advertises(bus->get(), "body-markup", timeout)) text = plainMarkup(text);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string("veltra.zanto-sorvane"));
  // Id 0 asks for a new notification rather than the replacement of an earlier one, and -1 leaves
  // the display time to the server. Without flags the bus may start a notification server, which
  // callMethod's default flag forbids.
  auto sent =
      callMethod(bus->get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "org.freedesktop.Notifications", "Notify",
                 g_variant_new("(susssasa{sv}i)", std::string(kProduct).c_str(), guint32{0}, "",
                               validUtf8(title).c_str(), text.c_str(), nullptr, &hints, gint32{-1}),
                 "(u)", timeout, G_DBUS_CALL_FLAGS_NONE);
  // Done before the result is looked at, so the text is cleared whether or not the message was
  // sent.
  wipeAll(text);
  if (!sent) logf("NOTIFY unavailable error=%q", sent.error().message);
}

Result<Secret> LinuxDesktop::askHidden(std::string_view prompt, std::string_view okButton,
                                       std::chrono::milliseconds timeout) {
  auto run = runDialog(hiddenEntryArguments(prompt, okButton, timeout), timeout);
  if (!run) return noWindow();
  CommandResult& r = *run;
  Result<Secret> answer =
      r.ok() ? Result<Secret>(Secret::copyOf(trimSpace(r.output))) : noAnswer(r);
  wipeAll(r.output);
  return answer;
}

Result<std::string> LinuxDesktop::askCode(std::string_view prompt, std::string_view title,
                                          std::chrono::milliseconds timeout) {
  auto run = runDialog(codeEntryArguments(prompt, title, timeout), timeout);
  if (!run) return noWindow();
  if (!run->ok()) return noAnswer(*run);
  return std::move(run->output);
}

Result<std::string> LinuxDesktop::askButtons(const ButtonsDialog& d) {
  auto run = runDialog(buttonsArguments(d), d.timeout);
  if (!run) return noWindow();
  CommandResult& r = *run;
  // An extra button exits as a dismissal does, with its label printed.
  if (!r.ok()) {
    if (auto late = noAnswer(r); late.error().kind == ErrorKind::TimedOut) return late;
  }
  return chosenButton(d, r.ok(), r.output);
}

Result<std::string> LinuxDesktop::chooseFile(std::string_view prompt,
                                             std::chrono::milliseconds timeout) {
  auto run = runDialog(fileChooserArguments(prompt, timeout), timeout);
  if (!run) return noWindow();
  CommandResult& r = *run;
  if (!r.ok()) return noAnswer(r);
  std::string_view path = trimSpace(r.output);
  if (path.empty()) return dismissed();
  return std::string(path);
}

Status LinuxDesktop::openDashboard(std::string_view address) {
  // The first browser found decides: if it fails to start, that error is returned and no other is
  // tried. xdg-open is reached when none is on PATH.
  for (auto name : kBrowsers) {
    std::string browser = onPath(name);
    if (browser.empty()) continue;
    return started(startProgram(browser, {"--app=" + std::string(address), "--no-first-run"}));
  }
  return started(startProgram("xdg-open", {std::string(address)}));
}

Status LinuxDesktop::openFile(std::string_view path) {
  const std::string file = cleanPath(path);
  auto opened = startProgramWatched("xdg-open", {file}, kOpenerGrace);
  if (!opened)
    return fail(sprintf("ouverture impossible de %s : xdg-open a échoué (%s)", file,
                        opened.error().message));
  return {};
}

bool LinuxDesktop::startHosts(const HostActions& actions) {
  const Status started = tray_.start(actions);
  if (!started) logf("LINUX TRAY UNAVAILABLE error=%q", started.error().message);
  const bool tray = started.has_value();
  logf("LINUX UI HOST dashboard=browser tray=%s session_end=%s", tray ? "status-notifier" : "none",
       tray ? "watched" : "unwatched");
  return tray;
}

void LinuxDesktop::showStatus(const HostStatus& status) {
  tray_.show(status);
}

void LinuxDesktop::quitHosts(std::chrono::milliseconds timeout) {
  tray_.stop(timeout);
}

UserFolders LinuxDesktop::userFolders() {
  return xdgUserFolders(userConfigBase(), homeDir());
}

}  // namespace zanto::platform::freedesktop
