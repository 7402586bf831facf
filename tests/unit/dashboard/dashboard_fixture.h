#pragma once
// What the dashboard's handler tests share: a writer that keeps the reply
// as the agent would send it, and a simulated Mac with a fresh bridge state
// and GUI token where the handlers can be called as the page calls them.
#include <string>
#include <string_view>

#include "core/bridge_state.h"
#include "core/json.h"
#include "dashboard/gui_token.h"
#include "http/http_server.h"
#include "workflows/workflow_env.h"

namespace zanto::testing {

// The first status stands, as on the wire; a body without one is a 200.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  std::size_t write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return d.size();
  }
  void flush() override {}
  OJson json() const { return OJson::parse(body); }
  http::Headers headers;
  int status = 0;
  std::string body;
};

// A handler's reply; json() is discarded when the body is not JSON.
struct Answer {
  int status = 0;
  std::string body;
  OJson json() const { return OJson::parse(body, nullptr, false); }
  std::string error() const { return json().value("error", std::string()); }
};

class DashboardEnv : public WorkflowEnv {
 protected:
  void SetUp() override {
    WorkflowEnv::SetUp();
    resetBridgeStateForTest();
    initializeGUIToken();
  }
  void TearDown() override {
    resetBridgeStateForTest();
    WorkflowEnv::TearDown();
  }

  // One action as the page sends it: the token in its header.
  Answer call(http::Handler handler, const std::string& body, const std::string& method = "POST",
              bool withToken = true) {
    http::Request r;
    r.method = method;
    r.path = "/v1/gui-action";
    r.target = r.path;
    if (withToken) r.headers.set("X-ZANTO-GUI-Token", guiToken());
    r.body = body;
    RecordingWriter w;
    handler(w, r);
    return {w.status, w.body};
  }
};

}  // namespace zanto::testing
