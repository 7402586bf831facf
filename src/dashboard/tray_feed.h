#pragma once
// The agent's own desktop host (the tray icon of a Linux desktop) fed from
// the dashboard's state: what the dashboard's tray preview shows, and the
// dashboard's own actions behind its menu.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/json.h"
#include "platform/desktop_shell.h"

namespace zanto {

// The host's state from a dashboard state object: the connection label and
// the keys line of the tray preview; a PIN is wanted when a key is locked or
// a dialog waits at the desk; degraded when connected with a failing
// channel; offline by hand or not connected.
platform::HostStatus hostStatusOf(const OJson& state);

// When the state must be built again without a change signal: when a timed
// offline period ends (a second after, so that its end is read), else never.
std::optional<std::chrono::seconds> nextHostRefresh(const OJson& state);

// The dashboard, going offline for a time or back online, quitting, and the
// end of the desktop session (the agent stops).
platform::HostActions hostActions();

// A thread that keeps the host showing the current state: built at once,
// then on every change the dashboard is told of, and when nextHostRefresh
// says. Idle, it sleeps.
void startHostFeed();
// Ends that thread and waits for it (a state being shown is let finish).
void stopHostFeed();

}  // namespace zanto
