#include "dashboard/page.h"

#include <gtest/gtest.h>

#include "dashboard/dashboard_fixture.h"
#include "dashboard/gui_token.h"

namespace zanto {
namespace {

using testing::RecordingWriter;

// Counts matches that don't overlap, since the search goes on after the whole match: "aa" is found
// once in "aaa". The searched text must not be empty, or the position would never move on.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The text between the first open tag and its close tag.
std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
  std::size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  // The search starts after the open tag, so a close tag standing earlier is passed over. A
  // missing tag gives an empty view, which the size checks of the caller reject. The result points
  // into the given text and must not outlive it.
  std::size_t b = text.find(close, a);
  return b == std::string_view::npos ? std::string_view{} : text.substr(a, b - a);
}

TEST(DashboardTemplate, OneDocumentWithEverythingInline) {
  std::string_view page = dashboardTemplate();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<html lang=\"fr\">"), std::string_view::npos);
  EXPECT_EQ(count(page, "<!--#include"), 0u);
  // The placeholder must occur exactly once: the size sum in the next test counts on a single
  // replacement.
  EXPECT_EQ(count(page, "__TOKEN__"), 1u);
  EXPECT_NE(page.find("const T = '__TOKEN__';"), std::string_view::npos);
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "</script>"), 1u);
  EXPECT_EQ(count(page, "<style>"), 1u);
  EXPECT_EQ(count(page, "</style>"), 1u);

  // The open tags are searched without attributes. A tag that gained one would still be counted
  // above as a script, but would give an empty view here.
  std::string_view script = between(page, "<script>", "</script>");
  std::string_view style = between(page, "<style>", "</style>");
  EXPECT_GT(script.size(), 10000u);
  EXPECT_GT(style.size(), 2000u);
  EXPECT_NE(script.find("function refreshAll"), std::string_view::npos);
  EXPECT_NE(style.find("grid-template-columns: 290px"), std::string_view::npos);
  // Nothing is fetched from elsewhere: no script or sheet by address.
  EXPECT_EQ(count(page, "src="), 0u);
  EXPECT_EQ(count(page, "rel=\"stylesheet\""), 0u);
  EXPECT_EQ(count(page, "@import"), 0u);
  EXPECT_EQ(count(page, "href=\"/favicon.svg?v=1620\""), 2u);
}

TEST(DashboardTemplate, TokenPutInItsOnePlace) {
  const std::string token(64, 'a');
  std::string page = dashboardPage(token);
  // The placeholder has 9 characters and the token 64, so one replacement makes the page 55
  // characters longer. A second one would add another 55 and fail here.
  EXPECT_EQ(page.size(), dashboardTemplate().size() - 9 + 64);
  EXPECT_EQ(count(page, "__TOKEN__"), 0u);
  EXPECT_NE(page.find("const T = '" + token + "';"), std::string::npos);
}

TEST(DashboardRoutes, PageNeedsTokenIconDoesNot) {
  const std::string token = initializeGUIToken();
  http::Router router;
  registerDashboardPageRoutes(router);

  http::Request gui;
  gui.method = "GET";
  gui.path = "/gui";
  RecordingWriter refused;
  router.serve(refused, gui);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "ZANTO Sorvane GUI token refused\n");

  // The refused request is used again with only the query added, so the token alone turns 403 into
  // 200.
  gui.rawQuery = "t=" + token;
  RecordingWriter served;
  router.serve(served, gui);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The served page carries the token in its script, so no cache may keep a copy.
  EXPECT_EQ(served.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(served.body, dashboardPage(token));

  // Both paths give the same SVG, even the one ending in .ico, and neither request carries a
  // token. The cache time of 86400 seconds is one day.
  for (const char* path : {"/favicon.svg", "/favicon.ico"}) {
    http::Request icon;
    icon.method = "GET";
    icon.path = path;
    RecordingWriter w;
    router.serve(w, icon);
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.headers.get("Content-Type"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(w.headers.get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(w.body, dashboardIcon());
  }
}

TEST(DashboardRoutes, ATicketOpensThePageOnceUnderItsPolicy) {
  const std::string token = initializeGUIToken();
  http::Router router;
  registerDashboardPageRoutes(router);
  const std::string ticket(guiTickets().issue().view());
  http::Request gui;
  gui.method = "GET";
  gui.path = "/gui";
  gui.rawQuery = "t=" + ticket;

  RecordingWriter opened;
  router.serve(opened, gui);
  ASSERT_EQ(opened.status, 200);
  // The page holds the token itself, not the ticket.
  EXPECT_EQ(opened.body, dashboardPage(token));
  EXPECT_EQ(opened.body.find(ticket), std::string::npos);
  RecordingWriter again;
  router.serve(again, gui);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "ZANTO Sorvane GUI token refused\n");

  const std::string policy = opened.headers.get("Content-Security-Policy");
  EXPECT_EQ(policy, dashboardPolicy(opened.body));
  for (const char* part : {"default-src 'none'", "frame-ancestors 'none'", "connect-src 'self'",
                           "img-src 'self'", "base-uri 'none'", "form-action 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(opened.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(opened.headers.get("Referrer-Policy"), "no-referrer");
  // The script's hash follows its content, the token included.
  EXPECT_NE(dashboardPolicy(dashboardPage(std::string(64, 'b'))), policy);
  EXPECT_NE(dashboardPolicy("<p>nothing inline</p>").find("script-src 'none'; style-src 'none'"),
            std::string::npos);
}

TEST(DashboardIcon, MonogramWithItsGradient) {
  std::string_view icon = dashboardIcon();
  // The exact size makes any edit of the icon fail here, even one that keeps the parts looked for
  // below.
  EXPECT_EQ(icon.size(), 473u);
  EXPECT_TRUE(icon.starts_with("<svg"));
  EXPECT_NE(icon.find("viewBox=\"0 0 128 128\""), std::string_view::npos);
  for (const char* stop :
       {"offset=\"0\" stop-color=\"#8DFFB0\"", "offset=\".45\" stop-color=\"#31D879\"",
        "offset=\"1\" stop-color=\"#089653\"", "fill=\"#079B54\" opacity=\"0.32\""})
    EXPECT_NE(icon.find(stop), std::string_view::npos) << stop;
  EXPECT_EQ(count(icon, "<path"), 2u);
}

}  // namespace
}  // namespace zanto
