/*
 * Decides which requests may use the dashboard, through a long-lived token and short-lived
 * tickets. Start-up calls initializeGUIToken once, which loads the token or creates it; from then
 * on guiRequire compares each request with it and writes the refusal itself. Tickets live only in
 * memory, in one GUITickets shared by the process, whose mutex guards issue and redeem.
 */
#include "dashboard/gui_token.h"

#include <sys/stat.h>

#include <algorithm>
#include "core/durable_file.h"
#include "core/json.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/util.h"
#include "http/http_conventions.h"

namespace zanto {
namespace {

// Handed out by reference without a lock, so the token must be set before other threads read it.
std::string& tokenInMemory() {
  static std::string token;
  return token;
}

bool matchesToken(std::string_view offered) {
  const std::string& token = guiToken();
  if (token.empty()) return false;  // before start-up no request may pass
  return constantTimeEqual(trimSpace(offered), token);
}

}  // namespace

std::optional<std::string> parseStoredGUIToken(std::string_view content) {
  // Trimming removes the line feed that loadOrCreateGUIToken writes after the token. A file with
  // 63 digits, or with a "g" among 64 characters, gives nothing and leads to a new token.
  std::string token = toLowerAscii(trimSpace(content));
  if (token.size() != 64) return std::nullopt;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return token;
}

std::string loadOrCreateGUIToken(const std::string& path) {
  if (auto stored = readWholeFile(path)) {
    if (auto token = parseStoredGUIToken(*stored)) return *token;
    (void)setRecordAside(path);
  }
  std::string token = randomToken();
  (void)writeFileDurably(path, token + "\n", 0600);
  ::chmod(path.c_str(), 0600);
  return token;
}

std::string initializeGUIToken() {
  std::string& token = tokenInMemory();
  if (!trimSpace(token).empty()) return token;
  if (!ensureStateRoot()) {
    // Nothing is written in this case, so the next start draws a different token.
    token = randomToken();
    return token;
  }
  token = loadOrCreateGUIToken(statePath(kGUITokenFileName));
  return token;
}

const std::string& guiToken() {
  return tokenInMemory();
}

bool guiAuthorized(const http::Request& r) {
  return matchesToken(r.queryValue("t")) || matchesToken(r.header(kGUITokenHeader));
}

bool guiRequire(http::ResponseWriter& w, const http::Request& r) {
  if (guiAuthorized(r)) return true;
  http::writePlainError(w, 403, kGUITokenRefusal);
  return false;
}

http::Handler guiGuarded(http::Handler handler) {
  return [handler = std::move(handler)](http::ResponseWriter& w, const http::Request& r) {
    if (guiRequire(w, r)) handler(w, r);
  };
}

std::string GUITickets::issue() {
  std::string ticket = randomToken();
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  // A ticket whose end equals the current time is already expired, in agreement with redeem:
  // issued at second 0, it works at 59 and not at 60.
  std::erase_if(issued_, [&](const Issued& i) { return i.expires <= now; });
  // New tickets are appended, so the front is the oldest; with 16 still valid, the next one pushes
  // it out.
  if (issued_.size() >= kGUITicketsKept) issued_.erase(issued_.begin());
  issued_.push_back({Secret::copyOf(ticket), now + kGUITicketLifetime});
  return ticket;
}

bool GUITickets::redeem(std::string_view offered) {
  offered = trimSpace(offered);
  if (offered.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  // Every kept ticket is compared in full, so the time taken tells nothing
  // of how close a guess came.
  auto match = issued_.end();
  for (auto it = issued_.begin(); it != issued_.end(); ++it)
    if (constantTimeEqual(offered, it->value.view()) && match == issued_.end()) match = it;
  if (match == issued_.end()) return false;
  // Read before erase, which invalidates match. An expired ticket is removed too, but the answer
  // is false.
  const bool inTime = now < match->expires;
  issued_.erase(match);
  return inTime;
}

GUITickets& guiTickets() {
  static GUITickets tickets;
  return tickets;
}

void handleGUITicket(http::ResponseWriter& w, const http::Request& r) {
  if (!guiRequire(w, r)) return;
  OJson reply = OJson::object();
  reply["ok"] = true;
  reply["ticket"] = guiTickets().issue();
  http::writeJSON(w, 200, reply);
}

}  // namespace zanto
