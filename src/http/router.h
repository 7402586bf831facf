#pragma once
// Exact-path multiplexer: any method reaches the handler, which checks it.
#include <map>
#include <string>

#include "http/http_server.h"

namespace zanto::http {

class Router {
 public:
  void handle(std::string path, Handler handler, RoutePolicy policy = {});
  bool has(std::string_view path) const;
  void serve(ResponseWriter& w, const Request& r) const;
  RoutePolicy policyFor(std::string_view path) const;

 private:
  struct Entry {
    Handler handler;
    RoutePolicy policy;
  };
  std::map<std::string, Entry, std::less<>> routes_;
};

}  // namespace zanto::http
