#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "browser_api/pairing.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "dashboard/dashboard_fixture.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApp = "https://app.example";

class PairingPersistence : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanto-pairing-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    saved_ = ::getenv("HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ASSERT_TRUE(ensureStateRoot());
    resetPairingForTest("123456");
  }
  void TearDown() override {
    resetPairingForTest("000000");
    flushLog();
    ::setenv("HOME", saved_.c_str(), 1);
    fs::remove_all(home_);
  }
  testing::Answer post(http::Handler handler, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.headers.set("Origin", kApp);
    r.body = body;
    testing::RecordingWriter w;
    handler(w, r);
    return {w.status, w.body};
  }
  std::string home_, saved_;
};

// A pairing whose record could not be written says so, and the record is
// written as soon as the folder takes it again.
TEST_F(PairingPersistence, AnUnsavedPairingSaysSoAndIsSavedOnceWritingWorks) {
  // A folder in place of the record makes its write fail, whoever runs this.
  const fs::path record = pairingPath();
  fs::create_directory(record);
  testing::Answer paired =
      post(handlePair, std::string(R"({"code":"123456","origin":")") + kApp + "\"}");
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.json()["persistent"], false);
  const std::string token = paired.json()["token"];
  EXPECT_FALSE(pairingPersisted());
  testing::Answer restored = post(handleRestore, std::string(R"({"origin":")") + kApp + "\"}");
  EXPECT_EQ(restored.json()["persistent"], false);

  EXPECT_FALSE(retryPairingSave());
  fs::remove(record);
  EXPECT_TRUE(retryPairingSave());
  EXPECT_TRUE(pairingPersisted());
  auto saved = parsePersistedPairing(readWholeFile(record.string()).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pairedOrigin, kApp);
  EXPECT_EQ(saved->browserToken, token);
  EXPECT_EQ(post(handleRestore, std::string(R"({"origin":")") + kApp + "\"}").json()["persistent"],
            true);
}

}  // namespace
}  // namespace zanto
