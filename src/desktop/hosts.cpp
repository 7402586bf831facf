#include "desktop/hosts.h"

#include <thread>

#include "desktop/desk.h"
#include "platform/ports.h"

namespace zanto {

bool startTrayUI(const platform::HostActions& actions) {
  return platform::desktop().startHosts(actions);
}

void showHostStatus(const platform::HostStatus& status) {
  platform::desktop().showStatus(status);
}

Status openGUIApplication(std::string_view address) {
  return platform::desktop().openDashboard(address);
}

void requestDesktopHostQuit() {
  std::thread([] { platform::desktop().quitHosts(kHostQuitTimeout); }).detach();
}

Status openLogFile(std::string_view path) {
  return platform::desktop().openFile(path);
}

Result<std::string> manualPickKey() {
  auto path = chooseFile("Ajouter une ZANTO KEY", kDialogTimeout);
  if (!path) return fail(noAnswerError(path.error(), "sélection annulée"));
  return *path;
}

}  // namespace zanto
