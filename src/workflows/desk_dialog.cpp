/*
 * Tells the calling thread's listener when its first dialog opens and its last one closes: a
 * per-thread count keeps nested dialogs silent, and a destroyed listener gives way to the previous
 * one.
 */
#include "workflows/desk_dialog.h"

#include <utility>

namespace zanto {
namespace {

thread_local DeskDialogListener tListener;
thread_local int tOpen = 0;

}  // namespace

ListenToDeskDialogs::ListenToDeskDialogs(DeskDialogListener listener)
    : previous_(std::exchange(tListener, std::move(listener))) {}

ListenToDeskDialogs::~ListenToDeskDialogs() {
  tListener = std::move(previous_);
}

DeskDialog::DeskDialog() {
  if (tOpen++ == 0 && tListener) tListener(true);
}

DeskDialog::~DeskDialog() {
  if (--tOpen == 0 && tListener) tListener(false);
}

}  // namespace zanto
