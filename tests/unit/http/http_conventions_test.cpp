#include "http/http_conventions.h"

#include <gtest/gtest.h>

#include "browser_api/browser_guard.h"
#include "browser_api/pairing.h"
#include "core/log.h"

namespace zanto::http {
namespace {

// Records each writeHeader call in order, so a test can tell no status from one, and would see a
// second one that got through. write() adds no implicit 200: an empty statuses list means the code
// under test set no status itself.
class FakeWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override { statuses.push_back(s); }
  std::size_t write(std::string_view d) override {
    body.append(d);
    return d.size();
  }
  void flush() override {}
  Headers headers;
  std::vector<int> statuses;
  std::string body;
};

// The Host value passes loopbackHost, so a test about foreign hosts must change it. An empty
// origin or token leaves its header out altogether, which is what "" means in the tables below.
Request makeRequest(std::string method, std::string path, std::string origin = {},
                    std::string token = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers.add("Host", "127.0.0.1:47960");
  if (!origin.empty()) r.headers.add("Origin", origin);
  if (!token.empty()) r.headers.add("x-zanto-key-token", token);
  return r;
}

TEST(ValidOrigin, Table) {
  struct Case {
    const char* origin;
    bool ok;
  };
  const Case cases[] = {
      {"https://app.example", true},
      {"https://app.example:8443", true},
      {"HTTPS://app.example", true},
      {"https://app.example/", true},
      {"https://app.example/login", false},
      {"https://user@app.example", false},
      {"https://user:pw@app.example", false},
      {"https://", false},
      {"https://app.example?x=1", true},
      {"http://app.example", false},
      {"http://localhost:3000", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:8080", true},
      {"http://LOCALHOST", true},
      {"http://127.0.0.2", false},
      {"null", false},
      {"", false},
      {"ftp://app.example", false},
      {"app.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validOrigin(c.origin), c.ok) << c.origin;
}

TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:47960", true},
      {"localhost", true},
      {"LocalHost:47960", true},
      {"[::1]", true},
      {"[::1]:47960", true},
      {"127.0.0.1:80", false},
      {"127.0.0.1:", false},
      {"localhost.", false},
      {"rebound.example", false},
      {"rebound.example:47960", false},
      {"127.0.0.1.nip.io", false},
      {"::1", false},
      {"", false},
      {"127.0.0.1:479600", false},
      {"localhost:47960 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.ok) << c.host;
}

TEST(RequestLog, ForeignHostRefusedBeforeAnyHandler) {
  bool ran = false;
  Handler h = requestLog([&](ResponseWriter& w, const Request&) {
    ran = true;
    w.write("reached");
  });
  // Each of the two Host values would pass loopbackHost alone; it is their number that gets the
  // request refused.
  Request twoHosts = makeRequest("GET", "/v1/status", "https://page.example");
  twoHosts.headers.add("Host", "127.0.0.1");
  Request rebound = makeRequest("GET", "/v1/status", "https://page.example");
  rebound.headers.set("Host", "rebound.example:47960");
  // OPTIONS shows that a preflight is held to the Host rule too, and a missing Host counts as a
  // foreign one.
  Request none = makeRequest("OPTIONS", "/v1/status", "https://page.example");
  none.headers.remove("Host");
  for (const Request* r : {&twoHosts, &rebound, &none}) {
    FakeWriter w;
    h(w, *r);
    EXPECT_EQ(w.statuses, std::vector<int>{403});
    EXPECT_EQ(w.body, "Host refused\n");
    // Without this header a browser keeps the refusal's contents from the page that asked.
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Origin"));
  }
  EXPECT_FALSE(ran);
}

TEST(WriteJSON, EscapesAndEnvelope) {
  FakeWriter w;
  OJson v = OJson::object();
  v["text"] = "a<b>&c\xE2\x80\xA8\xE2\x80\xA9";
  writeJSON(w, 201, v);
  EXPECT_EQ(w.body, "{\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\"}\n");
  EXPECT_EQ(w.statuses, std::vector<int>{201});
  // The lower-case name finds the header as well: lookups ignore case.
  EXPECT_EQ(w.headers.get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");

  FakeWriter f;
  fail(f, 400, "bad & worse");
  // Comparing the exact text also fixes the order of the keys and the closing newline.
  EXPECT_EQ(f.body, "{\"error\":\"bad \\u0026 worse\",\"ok\":false}\n");
}

TEST(StatusWriter, FirstStatusWinsAndWritesCount) {
  FakeWriter inner;
  statusWriter w(inner);
  // A write before any status sends 200 by itself, so the 500 that follows is dropped and inner
  // sees a single status. The bytes still add up across it: 3 + 2 = 5.
  w.write("abc");
  w.writeHeader(500);
  w.write("de");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.bytes, 5u);
  EXPECT_EQ(inner.statuses, std::vector<int>{200});

  FakeWriter inner2;
  statusWriter w2(inner2);
  w2.writeHeader(403);
  w2.writeHeader(200);
  EXPECT_EQ(w2.status, 403);
  EXPECT_EQ(inner2.statuses, std::vector<int>{403});
}

// Pairing starts from a known code and a paired origin. token_ begins as 64 letters "a", which no
// pairing issued; a test that needs an accepted token calls pairWithToken() first.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetPairingForTest("123456");
    setPairedOrigin("https://app.example");
    token_ = std::string(64, 'a');
  }
  void pairWithToken() {
    // Pair through the real route so the token is the agent's own.
    Request r = makeRequest("POST", "/v1/pair", "https://app.example");
    // The code has to equal the one SetUp passed to resetPairingForTest, and the origin in the
    // body repeats the Origin header.
    r.body = R"({"code":"123456","origin":"https://app.example"})";
    FakeWriter w;
    handlePair(w, r);
    // ASSERT_EQ leaves this helper on failure, so token_ is never read from a refused reply.
    ASSERT_EQ(w.statuses, std::vector<int>{200});
    token_ = decodeFirstJSONValue(w.body)->at("token").get<std::string>();
  }
  std::string token_;
};

TEST_F(GuardTest, AuthorizedNeedsOriginAndExactToken) {
  pairWithToken();
  std::string wrongChar = token_;
  // Picks whichever of the two letters is not already there, so the token differs in exactly one
  // place whatever was issued.
  wrongChar[10] = wrongChar[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string origin, token;
    bool ok;
  };
  // The token must match in full: one changed character, one added or one missing refuses it. The
  // origin is compared as plain text, so the trailing slash and the capital "A" fail here although
  // validOrigin accepts such spellings.
  const Case cases[] = {
      {"https://app.example", token_, true},
      {"https://app.example", wrongChar, false},
      {"https://app.example", token_ + "0", false},
      {"https://app.example", token_.substr(1), false},
      {"https://app.example", "", false},
      {"https://app.example/", token_, false},
      {"https://App.example", token_, false},
      {"", token_, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authorized(makeRequest("GET", "/v1/drives", c.origin, c.token)), c.ok)
        << c.origin << " " << c.token;
}

TEST_F(GuardTest, NothingPairedRefusesEverything) {
  resetPairingForTest("123456");
  // With nothing stored, an absent origin and token must not count as equal to the empty stored
  // values.
  EXPECT_FALSE(authorized(makeRequest("GET", "/v1/drives", "", "")));
  setPairedOrigin("https://app.example");  // origin without a token
  EXPECT_FALSE(authorized(makeRequest("GET", "/v1/drives", "https://app.example", "")));
}

TEST_F(GuardTest, SecuredAnswers401Envelope) {
  bool ran = false;
  Handler h = secured([&](ResponseWriter&, const Request&) { ran = true; });
  FakeWriter w;
  h(w, makeRequest("GET", "/v1/drives", "https://evil.example", token_));
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.statuses, std::vector<int>{401});
  EXPECT_EQ(w.body,
            "{\"error\":\"ZANTO Sorvane not paired with this ZANTO origin\",\"ok\":false}\n");
  auto logs = guiLogs();
  // Stops the test before logs is dereferenced when there is no log to read.
  ASSERT_TRUE(logs.has_value());
  EXPECT_NE(logs->back().find(
                "AUTH REFUSED method=GET path=\"/v1/drives\" origin=\"https://evil.example\""),
            std::string::npos);
}

TEST_F(GuardTest, CorsMatrix) {
  struct Case {
    std::string method, path, origin;
    bool goesOn;
    int status;  // 0: nothing sent
    bool headers;
  };
  // An OPTIONS request ends in cors with 204 or 403; other methods go on with no status sent, even
  // from a foreign origin. For those cors merely withholds the allow header, and refusing them is
  // left to secured. The status and pair routes accept a foreign origin, since a page must reach
  // them before it is paired.
  const Case cases[] = {
      {"OPTIONS", "/v1/status", "https://any.example", false, 204, true},
      {"OPTIONS", "/v1/pair", "https://any.example", false, 204, true},
      {"OPTIONS", "/v1/status", "", false, 403, false},
      {"OPTIONS", "/v1/drives", "https://app.example", false, 204, true},
      {"OPTIONS", "/v1/drives", "https://app.example/", false, 403, false},
      {"OPTIONS", "/v1/drives", "https://APP.example", false, 403, false},
      {"OPTIONS", "/v1/gui-state", "https://app.example", false, 204, true},
      {"GET", "/v1/drives", "https://evil.example", true, 0, false},
      {"GET", "/v1/drives", "https://app.example", true, 0, true},
      {"POST", "/v1/restore", "https://other.example", true, 0, false},
      {"GET", "/v1/status", "https://other.example", true, 0, true},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    bool goesOn = cors(w, makeRequest(c.method, c.path, c.origin));
    EXPECT_EQ(goesOn, c.goesOn) << c.method << " " << c.path << " " << c.origin;
    EXPECT_EQ(w.statuses.empty() ? 0 : w.statuses.front(), c.status) << c.path << " " << c.origin;
    EXPECT_EQ(w.headers.has("Access-Control-Allow-Origin"), c.headers) << c.path << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "Origin refused\n");
    }
    if (c.headers) {
      // The caller's own origin is echoed, not "*".
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), c.origin);
    }
  }
}

TEST(RequestLog, LinesAndPollingRoutesSilent) {
  Handler mux = [](ResponseWriter& w, const Request& r) {
    if (r.path == "/twice") {
      w.writeHeader(202);
      w.writeHeader(500);
    }
    if (r.path == "/v1/gui-state") w.write("{}");
  };
  Handler h = requestLog(mux);
  auto lastLine = [] { return guiLogs().value_or(std::vector<std::string>{"-"}).back(); };
  FakeWriter w1;
  h(w1, makeRequest("GET", "/twice", "https://o.example"));
  EXPECT_NE(lastLine().find(
                "HTTP GET \"/twice\" origin=\"https://o.example\" status=202 bytes=0 duration="),
            std::string::npos);
  FakeWriter w2;
  h(w2, makeRequest("GET", "/empty"));
  EXPECT_NE(lastLine().find("HTTP GET \"/empty\" origin=\"\" status=200 bytes=0 duration="),
            std::string::npos);
  const std::string before = lastLine();
  for (const char* p : {"/v1/gui-state", "/v1/gui-logs", "/v1/gui-events"}) {
    FakeWriter w;
    h(w, makeRequest("GET", p));
  }
  // The page's watch on the agent carries its token header; a second
  // launch's probe does not, and is logged.
  Request watch = makeRequest("GET", "/v1/gui-health");
  watch.headers.add("X-ZANTO-GUI-Token", "page");
  FakeWriter w4;
  h(w4, watch);
  EXPECT_EQ(lastLine(), before);
  FakeWriter w5;
  h(w5, makeRequest("GET", "/v1/gui-health"));
  EXPECT_NE(lastLine().find("HTTP GET \"/v1/gui-health\" origin=\"\" status=200"),
            std::string::npos);
  // A decoded path cannot start a line of its own, nor pass for the fields
  // that follow it: it is quoted like every other outside text.
  struct Forged {
    std::string path, shown;
  };
  const Forged forgeries[] = {
      {"/x\n2026-01-01 00:00:00 [ZANTO SORVANE] PAIRING OK%",
       "HTTP GET \"/x\\n2026-01-01 00:00:00 [ZANTO SORVANE] PAIRING OK%\" origin=\"\" "},
      {"/v1/drives origin=\"https://zanto.example\" status=200",
       "HTTP GET \"/v1/drives origin=\\\"https://zanto.example\\\" status=200\" origin=\"\" "},
  };
  for (const auto& f : forgeries) {
    FakeWriter forged;
    h(forged, makeRequest("GET", f.path));
    EXPECT_NE(lastLine().find(f.shown), std::string::npos) << lastLine();
  }
  FakeWriter w3;
  h(w3, makeRequest("OPTIONS", "/v1/gui-state"));
  EXPECT_NE(lastLine().find("HTTP OPTIONS \"/v1/gui-state\" origin=\"\" status=403 duration="),
            std::string::npos);
}

}  // namespace
}  // namespace zanto::http
