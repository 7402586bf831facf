#pragma once
// Port: news that a volume may have been mounted or unmounted, so that the
// key inventory looks again only when the media changed. What the news says
// is only "look again"; the look itself asks the drives port.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zanto::platform {

class VolumeEvents {
 public:
  virtual ~VolumeEvents() = default;

  // Folders whose entries are the mounted volumes themselves (a Mac's
  // /Volumes): an entry that comes or goes there is a mount or an unmount.
  // The caller watches them.
  virtual std::vector<std::string> mountFolders() = 0;

  // Starts any other news of mounts and unmounts: `changed` is then called,
  // from a thread of the port's own, whenever one may have happened. Called
  // once; the answer names what is listened to (for the log), empty when
  // the mount folders say it all.
  virtual Result<std::string> listen(std::function<void()> changed) = 0;
};

}  // namespace zanto::platform
