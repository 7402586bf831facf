#pragma once
// A dialog that waits for the user at the desk. The thread that shows it may
// listen: the server bridge holds its polls while a dialog of its command is
// open, and says so in its state. A dialog shown on another thread (a
// dashboard request) reaches no listener.
#include <functional>

namespace zanto {

// Called with true when the thread's first dialog opens, false when it closes.
using DeskDialogListener = std::function<void(bool open)>;

// Listens to the dialogs of the calling thread while it exists.
class ListenToDeskDialogs {
 public:
  explicit ListenToDeskDialogs(DeskDialogListener listener);
  ~ListenToDeskDialogs();
  ListenToDeskDialogs(const ListenToDeskDialogs&) = delete;
  ListenToDeskDialogs& operator=(const ListenToDeskDialogs&) = delete;

 private:
  DeskDialogListener previous_;
};

// One dialog (or console prompt) waiting at the desk while it exists.
class DeskDialog {
 public:
  DeskDialog();
  ~DeskDialog();
  DeskDialog(const DeskDialog&) = delete;
  DeskDialog& operator=(const DeskDialog&) = delete;
};

}  // namespace zanto
