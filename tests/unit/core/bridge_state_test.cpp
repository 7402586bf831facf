// The bridge state raises the dashboard's change signal when, and only when,
// something the page shows of it changes.
#include "core/bridge_state.h"

#include <gtest/gtest.h>

#include "core/change_signal.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using Edit = std::function<void(bridgeState&)>;

// Gives each test a connected, paired record with no failure in it, so that a single edit is the
// only difference from a known state. The record is shared by the whole process, hence the reset
// at both ends.
class BridgeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetBridgeStateForTest();
    updateBridge([](bridgeState& s) {
      s.config = {"https://zanto.example", "ZTVL-0123456789abcdef0123456789abcdef"};
      s.token = "device-token";
      s.connected = true;
      s.paired = true;
      s.serverReachable = true;
      s.keyMetadata = OJson::parse(R"({"ZANTO-K-1":{"status":"active"}})");
      s.publicIP = "203.0.113.9";
    });
  }
  void TearDown() override { resetBridgeStateForTest(); }
};

// Each row edits the record and compares the signal's sequence number before and after. A field
// added to the page needs a row that raises, and one kept off the page a row that does not.
TEST_F(BridgeStateTest, WhatThePageShowsRaisesTheChangeSignalAndNothingElseDoes) {
  struct Case {
    const char* name;
    Edit before;  // applied first, not counted
    Edit change;
    bool raises;
  };
  // Builds an edit that puts the record into its first failure with the given text. It serves both
  // as a change under test and as the starting point of later rows.
  const auto failing = [](const char* error) {
    return [error](bridgeState& s) {
      s.failures = 1;
      s.lastError = error;
    };
  };
  const Case cases[] = {
      {"a poll that changes nothing shown",
       {},
       [](bridgeState& s) { s.lastSuccessAt += 5s; },
       false},
      {"another device token", {}, [](bridgeState& s) { s.token = "next"; }, false},
      {"the same metadata again",
       {},
       [](bridgeState& s) { s.keyMetadata = OJson::parse(R"({"ZANTO-K-1":{"status":"active"}})"); },
       false},
      {"a further failure of the same kind", failing("timed out after 12001 ms"),
       [](bridgeState& s) {
         // Both the count and the text differ, yet nothing is raised: the two messages reduce to
         // "timed out after # ms", and going from one failure to two is not shown.
         s.failures = 2;
         s.lastError = "timed out after 12004 ms";
       },
       false},
      {"the first failure", {}, failing("HTTP 503"), true},
      {"another kind of error", failing("HTTP 503"),
       [](bridgeState& s) { s.lastError = "connection refused"; }, true},
      {"the error cleared", failing("HTTP 503"),
       [](bridgeState& s) {
         s.failures = 0;
         s.lastError.clear();
       },
       true},
      {"connected lost", {}, [](bridgeState& s) { s.connected = false; }, true},
      {"pairing lost", {}, [](bridgeState& s) { s.paired = false; }, true},
      {"server silent", {}, [](bridgeState& s) { s.serverReachable = false; }, true},
      {"another origin",
       {},
       [](bridgeState& s) { s.config.ServerURL = "https://other.example"; },
       true},
      {"new key metadata",
       {},
       [](bridgeState& s) { s.keyMetadata["ZANTO-K-1"]["status"] = "revoked"; },
       true},
      {"another public address", {}, [](bridgeState& s) { s.publicIP = "198.51.100.4"; }, true},
      {"a canonical origin",
       {},
       [](bridgeState& s) { s.canonicalServerURL = "https://new.example"; },
       true},
      {"a command waiting at the desk",
       {},
       [](bridgeState& s) {
         s.commandAtDesk = deskCommand{7, "sign", {}};
       },
       true},
      {"the desk answered",
       [](bridgeState& s) {
         s.commandAtDesk = deskCommand{7, "sign", {}};
       },
       [](bridgeState& s) { s.commandAtDesk.reset(); }, true},
  };
  for (const Case& c : cases) {
    // Called again by hand for each row, so that one row's edits do not leak into the next.
    SetUp();
    if (c.before) updateBridge(c.before);
    // Read after the preparing edit, whose own raise must not be counted.
    const std::uint64_t seq = guiInventorySeq();
    updateBridge(c.change);
    // The difference must be exactly 1: an update that raised the signal twice would fail as
    // surely as one that stayed silent.
    EXPECT_EQ(guiInventorySeq() - seq, c.raises ? 1u : 0u) << c.name;
  }

  // An action that raises the signal itself, once, changes the record silently.
  const std::uint64_t seq = guiInventorySeq();
  // The last row left connected true, so this is a real change, one that raised the signal through
  // updateBridge above.
  updateBridgeSilently([](bridgeState& s) { s.connected = false; });
  EXPECT_EQ(guiInventorySeq(), seq);
  EXPECT_FALSE(bridgeSnapshot().connected);
}

TEST_F(BridgeStateTest, AWaitingPageWakesAfterTheLockIsReleased) {
  const InventoryWatch watch = watchInventory();
  bool readable = false;
  // The callback takes a snapshot from inside the firing. If the signal fired with the write lock
  // still held, that read could not go through. The flag is checked right after the update without
  // waiting, so the callback has to have run by then.
  watch.signal->onFire([&] {
    // A woken page reads the record at once: the write lock is gone.
    readable = bridgeSnapshot().connected == false;
  });
  updateBridge([](bridgeState& s) { s.connected = false; });
  EXPECT_TRUE(readable);
}

// A run of digits becomes one "#" whatever its length: in "a1b22c333" the runs 1, 22 and 333 give
// "a#b#c#". Text without digits is its own kind.
TEST(BridgeErrorKind, DigitRunsCountAsOne) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"HTTP 503", "HTTP #"},
      {"Operation timed out after 12001 milliseconds with 0 bytes received",
       "Operation timed out after # milliseconds with # bytes received"},
      {"a1b22c333", "a#b#c#"},
      {"Centre ZANTO en maintenance", "Centre ZANTO en maintenance"},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(bridgeErrorKind(message), kind) << message;
}

}  // namespace
}  // namespace zanto
