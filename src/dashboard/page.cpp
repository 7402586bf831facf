#include "dashboard/page.h"

#include <embedded_assets.h>

#include "dashboard/gui_token.h"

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
    std::size_t close = source.find(kIncludeClose, open);
    if (close == std::string_view::npos) break;
    std::string_view name =
        source.substr(open + kIncludeOpen.size(), close - open - kIncludeOpen.size());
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

}  // namespace

std::string_view dashboardTemplate() {
  static const std::string page = assemble(assets::dashboard_html);
  return page;
}

std::string dashboardPage(std::string_view token) {
  std::string_view page = dashboardTemplate();
  std::string out;
  out.reserve(page.size() + token.size());
  std::size_t at = 0;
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
  if (!guiRequire(w, r)) return;
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(dashboardPage(guiToken()));
}

void handleGUIFavicon(http::ResponseWriter& w, const http::Request&) {
  w.header().set("Content-Type", "image/svg+xml; charset=utf-8");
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
