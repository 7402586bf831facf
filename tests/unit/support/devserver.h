#pragma once
// The development ZANTO server (tools/devserver) as a child process for one
// test, driven through its control API. It is the strict peer of the
// agent's server requests: tests end by asking it for protocol violations.
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zanto::testing {

class DevServer {
 public:
  // Starts the server on a free port of 127.0.0.1, its cadence rules off;
  // ok() tells whether it came up.
  DevServer();
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  bool ok() const { return pid_ > 0 && !origin_.empty(); }
  const std::string& origin() const { return origin_; }
  const std::string& startError() const { return startError_; }

  // A control route; the reply object (with "ok" true), or an object with
  // "error" when the route failed.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;

  // POST /bootstrap with these members: {token, record, file_text, ...}.
  nlohmann::json bootstrap(const nlohmann::json& members = nlohmann::json::object()) const;
  std::string consoleCode(const std::string& code) const;
  // The logged agent requests, of one action when given.
  nlohmann::json requests(const std::string& action = "") const;
  nlohmann::json violations() const;
  nlohmann::json device(const std::string& uid) const;
  void fault(const nlohmann::json& options) const;

 private:
  pid_t pid_ = -1;
  std::string origin_;
  std::string secret_;
  std::string startError_;
};

}  // namespace zanto::testing
