#include "dashboard/tray_feed.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/change_signal.h"
#include "core/constants.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "core/text.h"
#include "dashboard/gui_state.h"
#include "dashboard/gui_token.h"
#include "dashboard/local_actions.h"
#include "desktop/hosts.h"
#include "os/os.h"
#include "platform/ports.h"

namespace zanto {
namespace {

// A burst of changes (a pairing, a scan that finds several keys) is shown
// once.
constexpr std::chrono::milliseconds kSettle{300};
// Without a change the state stays as shown; the wait is only renewed.
constexpr std::chrono::hours kQuiet{24};

constexpr std::array<std::string_view, 4> kBlockedStatuses = {"revoked", "lost", "disabled",
                                                              "archived"};

std::string text(const OJson& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTrue(const OJson& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Anything but a JSON false counts as true, as the page reads it.
bool notFalse(const OJson& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() || !(it->is_boolean() && !it->get<bool>());
}

const OJson& member(const OJson& o, std::string_view name) {
  static const OJson empty = OJson::object();
  auto it = o.find(name);
  return it != o.end() && it->is_object() ? *it : empty;
}

std::string keyOwner(const OJson& key) {
  for (std::string owner : {text(member(key, "zanto"), "owner"), text(key, "owner_hint")})
    if (!owner.empty()) return owner;
  return "Propriétaire non résolu";
}

bool keyUsable(const OJson& key) {
  const std::string status = toLowerAscii(text(member(key, "zanto"), "status"));
  return isTrue(key, "trusted") && std::find(kBlockedStatuses.begin(), kBlockedStatuses.end(),
                                             status) == kBlockedStatuses.end();
}

std::string plural(std::size_t n) {
  return n > 1 ? "s" : "";
}

// The keys line of the dashboard's tray preview.
std::string keysLine(const std::vector<const OJson*>& keys) {
  if (keys.empty()) return "Aucune clé détectée";
  if (keys.size() == 1)
    return "Clé ZANTO — " + keyOwner(*keys[0]) + " — " + text(*keys[0], "key_uid");
  std::vector<std::string> owners;
  std::size_t usable = 0;
  for (const OJson* k : keys) {
    const std::string owner = keyOwner(*k);
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
    if (keyUsable(*k)) ++usable;
  }
  const std::string who =
      owners.size() == 1 ? owners[0] : std::to_string(owners.size()) + " utilisateurs";
  return std::to_string(keys.size()) + " ZANTO KEY · " + who + " · " + std::to_string(usable) +
         " valide" + plural(usable);
}

}  // namespace

platform::HostStatus hostStatusOf(const OJson& s) {
  using platform::HostState;
  const bool net = notFalse(s, "network_enabled");
  const bool connected = isTrue(s, "connected");
  const bool unpaired = net && !isTrue(s, "paired");
  const bool degraded = text(s, "command_state") == "degraded";
  const bool deskWait = isTrue(member(s, "desk_wait"), "active");

  std::vector<const OJson*> keys;
  if (auto it = s.find("keys"); it != s.end() && it->is_array())
    for (const auto& k : *it)
      if (k.is_object()) keys.push_back(&k);
  const auto locked = static_cast<std::size_t>(std::count_if(
      keys.begin(), keys.end(), [](const OJson* k) { return !isTrue(*k, "trusted"); }));

  platform::HostStatus out;
  out.networkEnabled = net;
  if (!net)
    out.title = "ZANTO · HORS LIGNE (MANUEL)";
  else if (connected)
    out.title = degraded ? "ZANTO · EN LIGNE · CANAL INSTABLE" : "ZANTO · EN LIGNE";
  else if (unpaired && isTrue(s, "server_reachable"))
    out.title = "ZANTO · JOIGNABLE · NON ASSOCIÉ";
  else if (unpaired)
    out.title = "ZANTO · NON ASSOCIÉ";
  else
    out.title = "ZANTO · HORS LIGNE";

  out.detail = keysLine(keys);
  if (locked > 0) out.detail += " · " + std::to_string(locked) + " PIN requis";
  if (deskWait)
    out.detail += text(s, "os") == "darwin" ? " · réponse attendue sur ce Mac"
                                            : " · réponse attendue sur ce poste";

  if (locked > 0 || deskWait)
    out.state = HostState::PinNeeded;
  else if (net && connected)
    out.state = degraded ? HostState::Degraded : HostState::Online;
  else
    out.state = HostState::Offline;
  return out;
}

std::optional<std::chrono::seconds> nextHostRefresh(const OJson& s) {
  if (notFalse(s, "network_enabled")) return std::nullopt;
  auto it = s.find("network_remaining_seconds");
  if (it == s.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0)
    return std::nullopt;
  return std::chrono::seconds(it->get<std::int64_t>() + 1);
}

platform::HostActions hostActions() {
  platform::HostActions a;
  a.openDashboard = [] {
    // Through a launcher file, as every window is opened: nothing
    // redeemable on the browser's argument list.
    auto address = dashboardLauncherAddress();
    if (!address) return logf("DASHBOARD OPEN FAILED error=%q", address.error().message);
    auto opened = platform::desktop().openDashboard(*address);
    if (!opened) logf("DASHBOARD OPEN FAILED error=%q", opened.error().message);
  };
  a.goOffline = [](int minutes) {
    auto saved = setNetworkMode(false, minutes);
    if (!saved.status) logf("NETWORK MODE CHANGE FAILED error=%q", saved.status.error().message);
  };
  a.goOnline = [] {
    auto saved = setNetworkMode(true, 0);
    if (!saved.status) logf("NETWORK MODE CHANGE FAILED error=%q", saved.status.error().message);
  };
  a.quit = [] {
    requestDesktopHostQuit();
    requestApplicationShutdown();
  };
  a.sessionEnded = [] { requestApplicationShutdown(); };
  return a;
}

namespace {

// The feed's thread and what wakes it: a change of the inventory, or the
// stop.
struct HostFeed {
  std::mutex mutex;
  std::condition_variable_any woken;
  bool changed = false;
  std::jthread thread;  // last: stopped and joined before the rest goes

  // True on a change before `limit`; false at the limit or on the stop.
  bool waitForChange(const std::shared_ptr<WakeSignal>& signal, std::chrono::milliseconds limit,
                     std::stop_token stop) {
    const std::uint64_t id = signal->onFire([this] {
      {
        std::lock_guard lock(mutex);
        changed = true;
      }
      woken.notify_all();
    });
    bool seen;
    {
      std::unique_lock lock(mutex);
      seen = woken.wait_for(lock, stop, limit, [this] { return changed; });
      changed = false;
    }
    signal->forget(id);
    return seen && !stop.stop_requested();
  }

  void settle(std::stop_token stop) {
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, kSettle, [] { return false; });
  }

  void run(std::stop_token stop) {
    platform::nameThisThread("host-feed");
    std::optional<platform::HostStatus> shown;
    while (!stop.stop_requested()) {
      // Watched before the state is read, so no change between is missed.
      const InventoryWatch watch = watchInventory();
      const OJson state = guiStatePayload();
      platform::HostStatus status = hostStatusOf(state);
      if (status != shown) {
        platform::desktop().showStatus(status);
        shown = std::move(status);
      }
      const auto refresh = nextHostRefresh(state);
      if (waitForChange(
              watch.signal,
              refresh ? std::chrono::milliseconds(*refresh) : std::chrono::milliseconds(kQuiet),
              stop))
        settle(stop);
    }
  }
};

HostFeed& hostFeed() {
  static HostFeed feed;
  return feed;
}

}  // namespace

void startHostFeed() {
  HostFeed& feed = hostFeed();
  if (feed.thread.joinable()) return;
  feed.thread = std::jthread([&feed](std::stop_token stop) { feed.run(std::move(stop)); });
}

void stopHostFeed() {
  HostFeed& feed = hostFeed();
  feed.thread.request_stop();
  if (feed.thread.joinable()) feed.thread.join();
}

}  // namespace zanto
