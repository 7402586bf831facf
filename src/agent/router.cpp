/*
 * Maps exact paths to handlers and their policies. The table has no lock, so register every route
 * before requests are served concurrently.
 */
#include "agent/router.h"

#include "agent/http_conventions.h"

namespace zanto::http {

void Router::handle(std::string path, Handler handler, RoutePolicy policy) {
  // Registering a path again replaces its earlier handler and policy.
  routes_[std::move(path)] = Entry{std::move(handler), policy};
}

bool Router::has(std::string_view path) const {
  return routes_.find(path) != routes_.end();
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    writePlainError(w, 404, "404 page not found\n");
    return;
  }
  it->second.handler(w, r);
}

RoutePolicy Router::policyFor(std::string_view path) const {
  auto it = routes_.find(path);
  // Unknown paths get the defaults: no body kept, not inline.
  return it == routes_.end() ? RoutePolicy{} : it->second.policy;
}

}  // namespace zanto::http
