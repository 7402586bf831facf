#include "http/router.h"

#include "http/http_conventions.h"

namespace zanto::http {

void Router::handle(std::string path, Handler handler, RoutePolicy policy) {
  auto [it, added] = routes_.insert_or_assign(std::move(path), Entry{std::move(handler), policy});
  (void)added;
  // A route that may block and names no lane gets one of its own, named by
  // its path: the map's key stays in place for the router's life.
  if (!policy.inlineHandler && policy.lane.empty()) it->second.policy.lane = it->first;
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
  // An unknown path is answered 404 at once, on the I/O thread.
  if (it == routes_.end()) return RoutePolicy{.inlineHandler = true};
  return it->second.policy;
}

}  // namespace zanto::http
