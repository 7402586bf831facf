#include "inventory/observer.h"

#include <map>
#include <mutex>
#include <thread>

#include "core/change_signal.h"
#include "core/command.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_format.h"
#include "desktop/desk_lane.h"
#include "platform/ports.h"

namespace zanto {
namespace {

constexpr const char* kTitlePinRequired = "ZANTO KEY · PIN requis";
constexpr const char* kTitleReady = "ZANTO KEY prête";
constexpr const char* kTitleRemoved = "ZANTO KEY déconnectée";

using KeyMap = std::map<std::string, foundKey>;

struct LastSeenKeys {
  std::mutex mutex;
  KeyMap keys;
  bool firstScanSeen = false;
};

LastSeenKeys& lastSeen() {
  static LastSeenKeys s;
  return s;
}

// Trusted is left out on purpose of matching: a key that is unlocked keeps its identity, and the
// change shows up as a difference between two entries.
std::string keyIdentity(const foundKey& k) {
  return k.KeyUID + "|" + k.Mount + "|" + k.Path;
}

void logDetected(const foundKey& k) {
  logf("ZAVORIVA DETECTED key=%q file=%q volume=%q trusted=%t", k.KeyUID, k.Filename, k.Mount,
       k.Trusted);
}

void notifyLocked(const foundKey& k) {
  notifyKeyEvent(kTitlePinRequired,
                 deskText(k.KeyUID) +
                     " · clé détectée mais verrouillée. Saisissez le PIN dans ZANTO Sorvane.");
}

}  // namespace

void notifyKeyEvent(const std::string& title, const std::string& body) {
  // Title and body are captured by value, since the task may run after the caller's strings are
  // gone.
  runOnDesktopLane(
      [title, body] { platform::desktop().notify(title, body, false, kNotificationTimeout); });
}

void observeKeyChanges(const std::vector<foundKey>& keys) {
  KeyMap current;
  for (const auto& k : keys) current.emplace(keyIdentity(k), k);
  KeyMap previous;
  bool firstScan;
  {
    auto& s = lastSeen();
    std::lock_guard guard(s.mutex);
    previous = std::exchange(s.keys, current);
    firstScan = !s.firstScanSeen;
    s.firstScanSeen = true;
  }

  if (firstScan) {
    for (const auto& [id, k] : current) {
      logDetected(k);
      if (!k.Trusted) notifyLocked(k);
    }
    notifyGUIInventoryChange();
    return;
  }

  bool changed = false;
  for (const auto& [id, k] : current) {
    auto before = previous.find(id);
    if (before == previous.end()) {
      logDetected(k);
      if (k.Trusted) {
        notifyKeyEvent(kTitleReady, deskText(k.KeyUID) + " · clé détectée et déverrouillée");
      } else {
        notifyLocked(k);
      }
      changed = true;
    } else if (before->second.Trusted != k.Trusted) {
      logf("ZAVORIVA TRUST CHANGED key=%q volume=%q trusted=%t", k.KeyUID, k.Mount, k.Trusted);
      if (k.Trusted) {
        notifyKeyEvent(kTitleReady,
                       deskText(k.KeyUID) + " · PIN validé, clé prête pour l'authentification");
      } else {
        notifyKeyEvent(kTitlePinRequired,
                       deskText(k.KeyUID) + " · la clé doit être déverrouillée avant utilisation");
      }
      changed = true;
    }
  }
  for (const auto& [id, k] : previous) {
    if (current.contains(id)) continue;
    logf("ZAVORIVA REMOVED key=%q volume=%q", k.KeyUID, k.Mount);
    notifyKeyEvent(kTitleRemoved, deskText(k.KeyUID));
    changed = true;
  }
  if (changed) notifyGUIInventoryChange();
}

void resetKeyObserverForTest() {
  auto& s = lastSeen();
  std::lock_guard guard(s.mutex);
  // Both fields must be reset: with the flag left set, the next scan would announce every trusted
  // key as newly ready.
  s.keys.clear();
  s.firstScanSeen = false;
}

}  // namespace zanto
