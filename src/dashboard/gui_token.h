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

// One-time tickets that open the dashboard. The address given to a browser
// or to the opener travels in an argument list that every local user can
// read, so it carries a ticket instead of the token: valid once, for at most
// kGUITicketLifetime. /gui exchanges it for the page, which holds the token.
inline constexpr std::chrono::seconds kGUITicketLifetime{60};
// Tickets waiting for their use; an older one gives way to a new one.
inline constexpr std::size_t kGUITicketsKept = 16;

class GUITickets {
 public:
  explicit GUITickets(Clock& clock = systemClock()) : clock_(clock) {}

  // A fresh random ticket.
  std::string issue();
  // True once for a ticket issued here and not yet past its lifetime; the
  // ticket is spent either way.
  bool redeem(std::string_view offered);

 private:
  struct Issued {
    Secret value;
    std::chrono::system_clock::time_point expires;
  };
  Clock& clock_;
  std::mutex mutex_;
  std::vector<Issued> issued_;
};

GUITickets& guiTickets();

// /v1/gui-ticket (token required): a ticket for a second launch that hands
// over to this agent, as {"ok":true,"ticket":"..."}.
void handleGUITicket(http::ResponseWriter& w, const http::Request& r);

}  // namespace zanto
