#include "dashboard/page.h"

#include <embedded_assets.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "dashboard/gui_token.h"
#include "http/http_conventions.h"

namespace zanto {
namespace {

constexpr std::string_view kIncludeOpen = "<!--#include ";
constexpr std::string_view kIncludeClose = "-->";
constexpr std::string_view kTokenMark = "__TOKEN__";

// The page's source keeps its style sheet and the parts of its script as
// files of their own; each "<!--#include NAME-->" takes the content of that
// asset, so the page served is still one document.
std::string assemble(std::string_view source) {
  std::string out;
  out.reserve(source.size() * 4);
  std::size_t at = 0;
  for (;;) {
    std::size_t open = source.find(kIncludeOpen, at);
    if (open == std::string_view::npos) break;
    // An opening mark without its "-->" ends the loop, and the append after the loop copies the
    // rest unchanged.
    std::size_t close = source.find(kIncludeClose, open);
    if (close == std::string_view::npos) break;
    std::string_view name =
        source.substr(open + kIncludeOpen.size(), close - open - kIncludeOpen.size());
    // The name must match exactly, as blanks around it are not trimmed. Inserted content is not
    // searched again, so an include inside an asset stays as text.
    std::string_view content = assets::byName(name);
    // A name without its file stays as written, where a test sees it.
    if (content.empty()) content = source.substr(open, close + kIncludeClose.size() - open);
    out.append(source.substr(at, open - at));
    out.append(content);
    at = close + kIncludeClose.size();
  }
  out.append(source.substr(at));
  return out;
}

// "'sha256-<base64>'" of one inline block, as a policy names it.
std::string sourceHash(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  // 32 digest bytes give 4 * ((32 + 2) / 3) = 44 base64 characters, and the extra byte holds the
  // NUL that EVP_EncodeBlock writes. The returned n is 44, without the NUL.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), n) + "'";
}

// The hashes of every <tag ...>...</tag> block of the page, blank-separated.
std::string blockHashes(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::string hashes;
  for (std::size_t at = 0;;) {
    std::size_t start = page.find(open, at);
    if (start == std::string_view::npos) break;
    const std::size_t after = start + open.size();
    // Tells the tag from longer names: for "script", "<script>" and "<script type" pass, while
    // "<scripts" is skipped.
    if (after < page.size() && page[after] != '>' && page[after] != ' ') {
      at = after;
      continue;
    }
    const std::size_t body = page.find('>', after);
    if (body == std::string_view::npos) break;
    const std::size_t end = page.find(close, body);
    if (end == std::string_view::npos) break;
    if (!hashes.empty()) hashes += ' ';
    // A browser hashes the exact text between the tags, line breaks and blanks included, so
    // nothing may be trimmed here.
    hashes += sourceHash(page.substr(body + 1, end - body - 1));
    at = end + close.size();
  }
  return hashes.empty() ? "'none'" : hashes;
}

}  // namespace

// Expects the page with its token already in place, since a token inside a hashed block changes
// that block's hash.
std::string dashboardPolicy(std::string_view page) {
  return "default-src 'none'; script-src " + blockHashes(page, "script") + "; style-src " +
         blockHashes(page, "style") +
         "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

std::string_view dashboardTemplate() {
  // Built on the first call and kept until the program ends, which keeps the returned view valid.
  static const std::string page = assemble(assets::dashboard_html);
  return page;
}

std::string dashboardPage(std::string_view token) {
  std::string_view page = dashboardTemplate();
  std::string out;
  out.reserve(page.size() + token.size());
  std::size_t at = 0;
  // Searching goes on behind each mark in the template, so the inserted token is never scanned
  // itself.
  for (std::size_t hit; (hit = page.find(kTokenMark, at)) != std::string_view::npos;
       at = hit + kTokenMark.size()) {
    out.append(page.substr(at, hit - at));
    out.append(token);
  }
  out.append(page.substr(at));
  return out;
}

std::string_view dashboardIcon() {
  return assets::dashboard_icon_svg;
}

void handleGUI(http::ResponseWriter& w, const http::Request& r) {
  // The token opens the page as before; a ticket opens it once.
  if (!guiAuthorized(r) && !guiTickets().redeem(r.queryValue("t"))) {
    http::writePlainError(w, 403, kGUITokenRefusal);
    return;
  }
  const std::string page = dashboardPage(guiToken());
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The page contains the token, so no cache may keep it.
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Security-Policy", dashboardPolicy(page));
  w.header().set("X-Frame-Options", "DENY");
  w.header().set("Referrer-Policy", "no-referrer");
  w.writeHeader(200);
  w.write(page);
}

void handleGUIFavicon(http::ResponseWriter& w, const http::Request&) {
  w.header().set("Content-Type", "image/svg+xml; charset=utf-8");
  // The icon holds no token and may be cached by anyone for 86400 seconds, one day.
  w.header().set("Cache-Control", "public, max-age=86400");
  w.writeHeader(200);
  w.write(dashboardIcon());
}

void registerDashboardPageRoutes(http::Router& router) {
  router.handle("/gui", handleGUI);
  router.handle("/favicon.svg", handleGUIFavicon, {.bodyLimit = 0, .inlineHandler = true});
  router.handle("/favicon.ico", handleGUIFavicon, {.bodyLimit = 0, .inlineHandler = true});
}

}  // namespace zanto
