#pragma once
// Compares each inventory scan with the one before it: arrivals, removals
// and trust changes are logged, shown at the desk and signalled.
#include <string>
#include <vector>

#include "inventory/found_key.h"

namespace zanto {

void observeKeyChanges(const std::vector<foundKey>& keys);

// Shows a desktop notification on a task of its own; returns at once.
void notifyKeyEvent(const std::string& title, const std::string& body);

// For tests: forget the last scan, as at start.
void resetKeyObserverForTest();

}  // namespace zanto
