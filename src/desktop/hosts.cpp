#include "desktop/hosts.h"

#include <thread>

#include "desktop/desk.h"
#include "platform/ports.h"

namespace zanto {

void requestDesktopHostQuit() {
  std::thread([] { platform::desktop().quitHosts(kHostQuitTimeout); }).detach();
}

Result<std::string> manualPickKey() {
  auto path = chooseFile("Ajouter une ZANTO KEY", kDialogTimeout);
  if (!path) return fail(noAnswerError(path.error(), "sélection annulée"));
  return *path;
}

}  // namespace zanto
