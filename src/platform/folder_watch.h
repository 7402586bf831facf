#pragma once
// Folders watched for entries that come, go or are written, with one
// descriptor to wait on: a kqueue on macOS (each folder opened for events
// only, which keeps no volume busy), inotify elsewhere. Standard and system
// headers only, like the rest of the system seam.
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace zanto::platform {

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // 0, or the errno of making the watch.
  int error() const { return error_; }

  // Watches exactly these folders from now on. A folder that cannot be
  // watched (absent, not a folder, a link) is left out; one replaced by
  // another folder of the same name since it was watched is watched anew.
  void watchOnly(const std::vector<std::string>& folders);
  std::vector<std::string> watched() const;

  // Readable once something happened in a watched folder.
  int descriptor() const { return fd_.get(); }
  // Takes what happened, without waiting: true when an entry of a watched
  // folder came, went or was written, or a watched folder itself went (an
  // unmount included). The end of a watch this object dropped is not news.
  bool takeEvents();

 private:
  struct Watched {
    dev_t dev = 0;
    ino_t ino = 0;
    int handle = -1;  // the inotify watch, or the folder's kqueue descriptor
    UniqueFd opened;  // that descriptor, on macOS
  };
  void drop(const std::string& folder);
  // The handles of the watches this object still holds.
  std::set<int> liveHandles() const;

  UniqueFd fd_;
  int error_ = 0;
  std::map<std::string, Watched> folders_;
};

}  // namespace zanto::platform
