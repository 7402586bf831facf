#include "dashboard/gui_token.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/durable_file.h"
#include "core/json.h"
#include "core/short_tasks.h"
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

bool isLauncherName(std::string_view name) {
  if (!name.starts_with(kLauncherPrefix) || !name.ends_with(kLauncherSuffix)) return false;
  const std::string_view id = name.substr(
      kLauncherPrefix.size(), name.size() - kLauncherPrefix.size() - kLauncherSuffix.size());
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string launcherPage(std::string_view ticket) {
  const std::string address = std::string(kDashboardAddressPrefix) + std::string(ticket);
  return "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         address + "\"><title>" + std::string(kProductName) + "</title></head><body><p><a href=\"" +
         address + "\">Ouvrir " + std::string(kProductName) + "</a></p></body></html>\n";
}

std::string fileAddress(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void removeLeftoverLaunchers(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (isLauncherName(e->d_name)) ::unlink(joinPath(folder, e->d_name).c_str());
  }
  ::closedir(dir);
}

void GUITickets::forget(Issued& issued) {
  if (!issued.launcher.empty()) ::unlink(issued.launcher.c_str());
  issued.launcher.clear();
}

void GUITickets::sweep(std::chrono::system_clock::time_point now, std::size_t room) {
  std::erase_if(issued_, [&](Issued& i) {
    if (i.expires > now) return false;
    forget(i);
    return true;
  });
  while (!issued_.empty() && issued_.size() + room > kGUITicketsKept) {
    forget(issued_.front());
    issued_.erase(issued_.begin());
  }
}

Secret GUITickets::issue() {
  Secret ticket(randomToken());
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  sweep(now, 1);
  issued_.push_back({Secret::copyOf(ticket.view()), now + kGUITicketLifetime, {}});
  return ticket;
}

Result<std::string> GUITickets::issueLauncher(const std::string& folder) {
  Secret ticket(randomToken());
  const std::string path =
      joinPath(folder, std::string(kLauncherPrefix) + randomToken().substr(0, 16) +
                           std::string(kLauncherSuffix));
  std::string page = launcherPage(ticket.view());
  auto written = createFileDurably(path, page, 0600);
  wipeAll(page);
  if (!written) return fail(written.error());
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  sweep(now, 1);
  issued_.push_back({std::move(ticket), now + kGUITicketLifetime, path});
  return path;
}

bool GUITickets::redeem(std::string_view offered) {
  offered = trimSpace(offered);
  if (offered.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  sweep(now, 0);
  // Every kept ticket is compared in full, so the time taken tells nothing
  // of how close a guess came.
  auto match = issued_.end();
  for (auto it = issued_.begin(); it != issued_.end(); ++it)
    if (constantTimeEqual(offered, it->value.view()) && match == issued_.end()) match = it;
  if (match == issued_.end()) return false;
  forget(*match);
  issued_.erase(match);
  return true;
}

void GUITickets::removeExpired() {
  std::lock_guard lock(mutex_);
  sweep(clock_.now(), 0);
}

GUITickets& guiTickets() {
  static GUITickets tickets;
  return tickets;
}

Result<std::string> newDashboardLauncher() {
  if (auto root = ensureStateRoot(); !root) return fail(root.error());
  auto launcher = guiTickets().issueLauncher(stateRootDir());
  if (!launcher) return fail(launcher.error());
  // A browser that never came leaves no ticket behind for long.
  shortTasks().submitAfter(kGUITicketLifetime + std::chrono::seconds(1),
                           [] { guiTickets().removeExpired(); });
  return launcher;
}

Result<std::string> dashboardLauncherAddress() {
  auto launcher = newDashboardLauncher();
  if (!launcher) return fail(launcher.error());
  return fileAddress(*launcher);
}

}  // namespace zanto
