#pragma once
// The Linux desk: notifications over the session D-Bus
// (org.freedesktop.Notifications), dialogs shown by zenity, and the
// dashboard in a Chromium-family application window or the default browser.
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/linux/glib_util.h"
#include "platform/linux/status_notifier.h"

namespace zanto::platform::freedesktop {

// Zenity's command lines (the prompts travel as arguments; answers, never
// arguments, come back on standard output).
std::vector<std::string> hiddenEntryArguments(std::string_view prompt, std::string_view okButton,
                                              std::chrono::milliseconds timeout);
std::vector<std::string> codeEntryArguments(std::string_view prompt, std::string_view title,
                                            std::chrono::milliseconds timeout);
std::vector<std::string> buttonsArguments(const ButtonsDialog& dialog);
std::vector<std::string> fileChooserArguments(std::string_view prompt,
                                              std::chrono::milliseconds timeout);
// The button a question dialog ended with: the default on status 0, an
// extra button by its printed label, a dismissal for the cancel button.
Result<std::string> chosenButton(const ButtonsDialog& dialog, bool succeeded,
                                 std::string_view output);

// The text as a label shows it without markup: &, < and > escaped.
std::string plainMarkup(std::string_view text);

// How long an opener gets to say that it found no application for a file.
inline constexpr std::chrono::milliseconds kOpenerGrace{4000};

// Where a dialog would show: DISPLAY or WAYLAND_DISPLAY; empty when neither.
std::string displayName();

class LinuxDesktop final : public DesktopShell {
 public:
  LinuxDesktop() : session_(G_BUS_TYPE_SESSION, "session D-Bus") {}
  void notify(std::string_view title, std::string_view body, bool secretBody,
              std::chrono::milliseconds timeout) override;
  Result<Secret> askHidden(std::string_view prompt, std::string_view okButton,
                           std::chrono::milliseconds timeout) override;
  Result<std::string> askCode(std::string_view prompt, std::string_view title,
                              std::chrono::milliseconds timeout) override;
  Result<std::string> askButtons(const ButtonsDialog& dialog) override;
  Result<std::string> chooseFile(std::string_view prompt,
                                 std::chrono::milliseconds timeout) override;
  Status openDashboard(std::string_view address) override;
  // The error is also xdg-open's failing end (no application for the file).
  Status openFile(std::string_view path) override;
  // The tray icon, and the watch on the session bus whose end is the
  // session's.
  bool startHosts(const HostActions& actions) override;
  void showStatus(const HostStatus& status) override;
  void quitHosts(std::chrono::milliseconds timeout) override;
  // By the XDG user-dirs rule.
  UserFolders userFolders() override;

 private:
  BusLink session_;
  StatusNotifierHost tray_;
};

}  // namespace zanto::platform::freedesktop
