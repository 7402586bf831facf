#pragma once
// The dashboard's actions on this computer's agent alone: a key file added
// by hand, the manual offline mode, login autostart, the dashboard at
// start-up, the log file, the server address and timing settings, the
// canonical address, and quitting. Each handler checks the dashboard token
// first and answers only POST.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "http/http_server.h"
#include "settings/network_mode.h"

namespace zanto {

inline constexpr std::size_t kGUILocalBodyLimit = 65536;
inline constexpr std::chrono::seconds kPresenceTimeout{5};
inline constexpr std::chrono::milliseconds kQuitDelay{450};

inline constexpr std::string_view kNetworkModeInvalid = "mode reseau invalide";
inline constexpr std::string_view kOfflineDurationInvalid =
    "durée Hors ligne invalide : choisissez entre 1 et 1440 minutes";
inline constexpr std::string_view kDashboardStartupInvalid = "configuration Dashboard invalide";
inline constexpr std::string_view kConfigInvalid = "configuration invalide";
inline constexpr std::string_view kCanonicalInvalid = "adresse canonique invalide";
inline constexpr std::string_view kConfigSaved = "Configuration ZANTO enregistrée.";
inline constexpr std::string_view kCanonicalAdopted =
    "Nouvelle adresse ZANTO adoptée sans transférer le jeton vers un serveur non approuvé.";
inline constexpr std::string_view kQuitMessage = "ZANTO Sorvane va se fermer";

// The network on, or off for `minutes` (1 to 1440), as the dashboard's
// switch turns it: saved, the server bridge and the server told, the desk
// notified, the change signal raised. The status is the save's.
NetworkModeSaved setNetworkMode(bool enabled, std::int64_t minutes);

// About 450 ms later, asks the desktop hosts to quit and requests the
// agent's shutdown; returns at once.
void quitSoon();

void handleGUIManualAdd(http::ResponseWriter& w, const http::Request& r);
void handleGUINetworkMode(http::ResponseWriter& w, const http::Request& r);
void handleGUIAutostart(http::ResponseWriter& w, const http::Request& r);
void handleGUIDashboardStartup(http::ResponseWriter& w, const http::Request& r);
void handleGUIOpenLog(http::ResponseWriter& w, const http::Request& r);
void handleGUIConfig(http::ResponseWriter& w, const http::Request& r);
void handleGUIAdoptCanonical(http::ResponseWriter& w, const http::Request& r);
// Answers, then about 450 ms later asks the desktop hosts to quit and
// requests the agent's shutdown.
void handleGUIQuit(http::ResponseWriter& w, const http::Request& r);

}  // namespace zanto
