#pragma once
// Port: the desktop shell, where the desk user is reached. Notifications,
// the dialogs the agent asks the user in, and the programs it opens for the
// user. The texts are the caller's; how they are shown is the system's. Every
// call that waits has a time-out.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"

namespace zanto {

// A dialog that could not show for want of a screen fails with this, of
// kind NoWindow.
inline constexpr std::string_view kNoWindowMessage =
    "aucune fenêtre n'a pu être affichée : pas d'écran disponible pour ZANTO Sorvane";

// The message of a dismissal that its tool did not word (an empty choice).
inline constexpr std::string_view kDialogDismissed = "dialog dismissed";

}  // namespace zanto

namespace zanto::platform {

// A dialog with buttons: the chosen button's text comes back; the cancel
// button or a closed dialog is a dismissal.
struct ButtonsDialog {
  std::string_view prompt;
  std::string_view title;
  std::vector<std::string_view> buttons;  // left to right
  std::string_view defaultButton;
  std::string_view cancelButton;
  std::chrono::milliseconds timeout;
};

// The folders of the user's desktop that a browser saves downloads in and
// that the desktop shows; empty when unknown.
struct UserFolders {
  std::string downloads;
  std::string desktop;
};

// What the agent's own desktop host (a tray icon) shows: the state, and the
// texts of its tooltip.
enum class HostState { Online, Offline, Degraded, PinNeeded };
struct HostStatus {
  HostState state = HostState::Offline;
  std::string title;   // "ZANTO · EN LIGNE"
  std::string detail;  // the keys, as the dashboard's tray preview says
  bool networkEnabled = true;

  bool operator==(const HostStatus&) const = default;
};

// What that host's menu does, and what the desktop's end means to the agent.
// Each runs on the host's own thread and must return soon.
struct HostActions {
  std::function<void()> openDashboard;
  std::function<void(int minutes)> goOffline;
  std::function<void()> goOnline;
  std::function<void()> quit;
  // The desktop session the agent belongs to has ended.
  std::function<void()> sessionEnded;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Shows a notification and waits for the tool at most `timeout`; the
  // outcome is ignored. A body that carries a secret (a pairing code) never
  // goes on an argument list.
  virtual void notify(std::string_view title, std::string_view body, bool secretBody,
                      std::chrono::milliseconds timeout) = 0;

  // The dialogs show at once; taking turns on the desk is the caller's. A
  // dialog that gives no answer fails with the kind Cancelled (dismissed, or
  // its tool failed), TimedOut (its time passed while it was shown) or
  // NoWindow; the message of the first two is the tool's, for the log.
  // Hidden text entry titled "ZANTO Sorvane", with "Annuler" and okButton:
  // the trimmed answer.
  virtual Result<Secret> askHidden(std::string_view prompt, std::string_view okButton,
                                   std::chrono::milliseconds timeout) = 0;
  // Visible code entry with "Annuler" and "Verifier" and a caution icon: the
  // answer as it came (the caller normalises it).
  virtual Result<std::string> askCode(std::string_view prompt, std::string_view title,
                                      std::chrono::milliseconds timeout) = 0;
  virtual Result<std::string> askButtons(const ButtonsDialog& dialog) = 0;
  // The path of a file the user chose (trimmed); an empty choice is a
  // dismissal.
  virtual Result<std::string> chooseFile(std::string_view prompt,
                                         std::chrono::milliseconds timeout) = 0;

  // Opens the address as an application window of a Chromium-family browser
  // when one is installed, else in the default browser. The error is a
  // failure to start the program.
  virtual Status openDashboard(std::string_view address) = 0;
  // Opens the file with the desktop's default application.
  virtual Status openFile(std::string_view path) = 0;
  // Starts the desktop hosts installed beside the agent (a menu-bar host)
  // or of its own (a tray icon), where the system has any, and logs what it
  // found. True when a host of its own shows the state given to showStatus.
  virtual bool startHosts(const HostActions& actions) = 0;
  // The state for the host to show; nothing where no host of the agent's
  // own shows it.
  virtual void showStatus(const HostStatus& status) = 0;
  // Asks those hosts to quit and waits at most `timeout`.
  virtual void quitHosts(std::chrono::milliseconds timeout) = 0;

  virtual UserFolders userFolders() = 0;
};

}  // namespace zanto::platform
