#pragma once
// The dashboard page and its icon, built into the executable from
// src/dashboard/assets and served at /gui, /favicon.svg and /favicon.ico.
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "http/router.h"

namespace zanto {

// The page with its style sheet and script inline; holds "__TOKEN__" once.
std::string_view dashboardTemplate();

// The page for one token.
std::string dashboardPage(std::string_view token);

// The page's Content-Security-Policy: only its own inline script and style
// (named by their SHA-256), requests and images from the agent itself, no
// framing, no base, no form target.
std::string dashboardPolicy(std::string_view page);

// The SVG icon, the same for both icon routes.
std::string_view dashboardIcon();

void handleGUI(http::ResponseWriter& w, const http::Request& r);
void handleGUIFavicon(http::ResponseWriter& w, const http::Request& r);

void registerDashboardPageRoutes(http::Router& router);

}  // namespace zanto
