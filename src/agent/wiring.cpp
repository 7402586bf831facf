/*
 * Bundles pairing preparation and route registration into hooks; nothing here runs until the
 * caller invokes them.
 */
#include "agent/wiring.h"

#include "agent/http_conventions.h"
#include "browser_api/pairing.h"

namespace zanto {

StartupHooks builtSubsystems() {
  StartupHooks hooks;
  hooks.preparePairing = [] {
    drawPairingCode();
    loadPersistentPairing();
  };
  hooks.registerRoutes = [](http::Router& router) {
    // With no policy given, the body limit stays 0.
    router.handle("/v1/status", handleStatus);
    router.handle("/v1/pair", handlePair, {.bodyLimit = 4096});
    router.handle("/v1/restore", handleRestore, {.bodyLimit = 4096});
  };
  return hooks;
}

}  // namespace zanto
