#pragma once
// The agent's desktop hosts and the file chooser for adding a key by hand:
// what the dashboard asks of the desk beyond the desktop shell port itself.
#include <chrono>
#include <string>

#include "core/error.h"

namespace zanto {

// The quit script only asks; a host that is busy must not hold its task long.
inline constexpr std::chrono::milliseconds kHostQuitTimeout{30'000};

// Asks both hosts to quit, on a short task; returns at once.
void requestDesktopHostQuit();

// The path of a file the user chose, or "sélection annulée".
Result<std::string> manualPickKey();

}  // namespace zanto
