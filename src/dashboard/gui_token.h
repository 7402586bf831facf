#pragma once
// The dashboard token: a random secret of this user's agent that every
// dashboard request carries, in its address ("t") or in a header. Set once
// before the local server starts and only read afterwards.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/constants.h"
#include "core/secret.h"
#include "http/http_server.h"

namespace zanto {
inline constexpr std::string_view kGUITokenFileName = "gui_token";
inline constexpr std::string_view kGUITokenRefusal = "ZANTO Sorvane GUI token refused\n";

// The stored file's content as a token: trimmed, lower-cased, exactly 64
// hexadecimal digits; nothing otherwise.
std::optional<std::string> parseStoredGUIToken(std::string_view content);

// The token kept at path, or a fresh one written there (mode 0600). A file
// that cannot be written leaves the fresh token valid all the same.
std::string loadOrCreateGUIToken(const std::string& path);

// Sets the process's token from the state directory (once; later calls keep
// it) and returns it. Without a state directory the token lives for this run.
std::string initializeGUIToken();

// The process's token; empty before initializeGUIToken.
const std::string& guiToken();

// Whether the request carries the token, in "t" or in the header.
bool guiAuthorized(const http::Request& r);

// True when authorised; otherwise the 403 refusal is written and the caller
// returns at once. Every dashboard handler but the icon calls it first.
bool guiRequire(http::ResponseWriter& w, const http::Request& r);

// The handler behind the token check, for registering dashboard routes.
http::Handler guiGuarded(http::Handler handler);

// One-time tickets that open the dashboard. What is given to a browser or to
// the opener travels in an argument list that every local user can read, so
// it names a launcher file instead: a page of mode 0600 in the state root
// that sends the browser on to /gui with a ticket, valid once, for at most
// kGUITicketLifetime. /gui exchanges the ticket for the page, which holds
// the token; the file goes once its ticket is spent or expired.
inline constexpr std::chrono::seconds kGUITicketLifetime{60};
// Tickets waiting for their use; an older one gives way to a new one.
inline constexpr std::size_t kGUITicketsKept = 16;
inline constexpr std::string_view kLauncherPrefix = "open-dashboard-";
inline constexpr std::string_view kLauncherSuffix = ".html";

// Whether a name is that of a launcher file: the prefix, 16 lower-case
// hexadecimal digits, the suffix.
bool isLauncherName(std::string_view name);

// The page of a launcher file for this ticket.
std::string launcherPage(std::string_view ticket);

// The file address of a path, as a browser or the opener takes it.
std::string fileAddress(std::string_view path);

// Removes the launcher files a stopped agent left in a folder.
void removeLeftoverLaunchers(const std::string& folder);

class GUITickets {
 public:
  explicit GUITickets(Clock& clock = systemClock()) : clock_(clock) {}

  // A fresh random ticket.
  Secret issue();
  // A fresh ticket behind a new launcher file in folder; the file's path.
  Result<std::string> issueLauncher(const std::string& folder);
  // True once for a ticket issued here and not yet past its lifetime; the
  // ticket is spent either way.
  bool redeem(std::string_view offered);
  // Drops the expired tickets, and their launcher files.
  void removeExpired();

 private:
  struct Issued {
    Secret value;
    std::chrono::system_clock::time_point expires;
    std::string launcher;  // its file, if any
  };
  // Drops the expired tickets, and the oldest when room is needed.
  void sweep(std::chrono::system_clock::time_point now, std::size_t room);
  static void forget(Issued& issued);

  Clock& clock_;
  std::mutex mutex_;
  std::vector<Issued> issued_;
};

GUITickets& guiTickets();

// A launcher file in the state root for a fresh ticket, removed at the
// latest once the ticket has expired; its path.
Result<std::string> newDashboardLauncher();
// The address that opens this agent's dashboard once: a new launcher's.
Result<std::string> dashboardLauncherAddress();

}  // namespace zanto
