#include "desktop/hosts.h"

#include "core/short_tasks.h"
#include "desktop/desk.h"
#include "platform/ports.h"

namespace zanto {

void requestDesktopHostQuit() {
  shortTasks().submit([] { platform::desktop().quitHosts(kHostQuitTimeout); });
}

Result<std::string> manualPickKey() {
  auto path = chooseFile("Ajouter une ZANTO KEY", kDialogTimeout);
  if (!path) return fail(noAnswerError(path.error(), "sélection annulée"));
  return *path;
}

}  // namespace zanto
