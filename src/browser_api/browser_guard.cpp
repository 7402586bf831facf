/*
 * Lets a request reach its route only when its Origin and its token header both match the current
 * pairing, read afresh for each request, so a new pairing takes effect at once.
 */
#include "browser_api/browser_guard.h"

#include "browser_api/pairing.h"
#include "core/log.h"
#include "core/text.h"
#include "http/http_conventions.h"

namespace zanto {

bool authorized(const http::Request& r) {
  const std::string origin = r.header("Origin");
  const std::string token = r.header(http::kTokenHeader);
  const auto [paired, expected] = pairingCredentials();
  // Empty credentials are refused first: before any pairing, a request with an empty origin and an
  // empty token would otherwise equal them.
  if (paired.empty() || expected.empty() || origin != paired) return false;
  return constantTimeEqual(token, expected);
}

http::Handler secured(http::Handler handler) {
  return [handler = std::move(handler)](http::ResponseWriter& w, const http::Request& r) {
    if (authorized(r)) {
      handler(w, r);
      return;
    }
    logf("AUTH REFUSED method=%s path=%q origin=%q", r.method, r.path, r.header("Origin"));
    http::fail(w, 401, "ZANTO Sorvane not paired with this ZANTO origin");
  };
}

}  // namespace zanto
