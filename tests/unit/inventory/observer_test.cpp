#include "inventory/observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/change_signal.h"
#include "core/log.h"
#include "support/log_marks.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

// Builds a key in memory only; no file has to exist. Filename and Path are derived from the fields
// already filled in, because uid and mount have been moved from: "ZANTO-K-000001" on "/V/A" gives
// "/V/A/Owner-ZANTO-K-000001.zanto".
foundKey key(std::string uid, std::string mount, bool trusted) {
  foundKey k;
  k.KeyUID = std::move(uid);
  k.Filename = "Owner-" + k.KeyUID + ".zanto";
  k.Mount = std::move(mount);
  k.Path = k.Mount + "/" + k.Filename;
  k.DriveID = "/dev/disk4";
  k.Trusted = trusted;
  return k;
}

class ObserverTest : public testing::MemoryEnv, public testing::LogMarks {
 protected:
  void SetUp() override {
    MemoryEnv::SetUp();
    resetKeyObserverForTest();
    mark();
  }
  // Waits for the notifications shown on their own tasks.
  std::vector<std::string> shown(std::size_t expected) {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      for (auto& n : desk().notifications()) out.push_back(n.title + "|" + n.body);
      if (out.size() >= expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
};

TEST_F(ObserverTest, FirstScanLogsEveryKeyAndNotifiesLockedOnes) {
  const auto seq = guiInventorySeq();
  observeKeyChanges({key("ZANTO-K-000001", "/V/A", true), key("ZANTO-K-000002", "/V/A", false)});
  auto lines = newLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "ZAVORIVA DETECTED key=\"ZANTO-K-000001\" file=\"Owner-ZANTO-K-000001.zanto\" "
                "volume=\"/V/A\" trusted=true",
                "ZAVORIVA DETECTED key=\"ZANTO-K-000002\" file=\"Owner-ZANTO-K-000002.zanto\" "
                "volume=\"/V/A\" trusted=false",
            }));
  EXPECT_EQ(guiInventorySeq(), seq + 1);
  // shown(1) returns as soon as one notification exists. This pause gives an unwanted second one,
  // for the trusted key, time to appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shown(1), (std::vector<std::string>{
                          "ZANTO KEY · PIN requis|ZANTO-K-000002 · clé détectée mais verrouillée. "
                          "Saisissez le PIN dans ZANTO Sorvane."}));

  // The same result again: nothing logged, shown or signalled.
  observeKeyChanges({key("ZANTO-K-000002", "/V/A", false), key("ZANTO-K-000001", "/V/A", true)});
  // The keys came in reverse order, so the comparison must not depend on list order.
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(guiInventorySeq(), seq + 1);
}

TEST_F(ObserverTest, EmptyFirstScanStillSignals) {
  const auto seq = guiInventorySeq();
  // "No scan yet" differs from "a scan found nothing": the first empty result raises the number,
  // the second does not.
  observeKeyChanges({});
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(guiInventorySeq(), seq + 1);
  observeKeyChanges({});
  EXPECT_EQ(guiInventorySeq(), seq + 1);
}

TEST_F(ObserverTest, MovesTrustFlipsAndRemovals) {
  observeKeyChanges({key("ZANTO-K-000001", "/V/A", false), key("ZANTO-K-000002", "/V/A", true)});
  newLines();
  const auto seq = guiInventorySeq();
  // 000001 moves to another volume; 000002 loses its trust.
  observeKeyChanges({key("ZANTO-K-000001", "/V/B", false), key("ZANTO-K-000002", "/V/A", false)});
  auto lines = newLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "ZAVORIVA DETECTED key=\"ZANTO-K-000001\" file=\"Owner-ZANTO-K-000001.zanto\" "
                "volume=\"/V/B\" trusted=false",
                "ZAVORIVA REMOVED key=\"ZANTO-K-000001\" volume=\"/V/A\"",
                "ZAVORIVA TRUST CHANGED key=\"ZANTO-K-000002\" volume=\"/V/A\" trusted=false",
            }));
  EXPECT_EQ(guiInventorySeq(), seq + 1);

  observeKeyChanges({key("ZANTO-K-000002", "/V/A", true)});
  lines = newLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ZAVORIVA REMOVED key=\"ZANTO-K-000001\" volume=\"/V/B\"",
                       "ZAVORIVA TRUST CHANGED key=\"ZANTO-K-000002\" volume=\"/V/A\" trusted=true",
                   }));
  observeKeyChanges({key("ZANTO-K-000003", "/V/C", true)});
  auto all = shown(8);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desk().notifications().size(), 8u) << "no further notification";
  std::sort(all.begin(), all.end());
  std::vector<std::string> expected{
      "ZANTO KEY prête|ZANTO-K-000002 · PIN validé, clé prête pour l'authentification",
      "ZANTO KEY prête|ZANTO-K-000003 · clé détectée et déverrouillée",
      "ZANTO KEY déconnectée|ZANTO-K-000001",
      "ZANTO KEY déconnectée|ZANTO-K-000001",
      "ZANTO KEY déconnectée|ZANTO-K-000002",
      "ZANTO KEY · PIN requis|ZANTO-K-000001 · clé détectée mais verrouillée. "
      "Saisissez le PIN dans ZANTO Sorvane.",
      "ZANTO KEY · PIN requis|ZANTO-K-000001 · clé détectée mais verrouillée. "
      "Saisissez le PIN dans ZANTO Sorvane.",
      "ZANTO KEY · PIN requis|ZANTO-K-000002 · la clé doit être déverrouillée "
      "avant utilisation",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST(ChangeSignal, WaiterNeverMissesAChange) {
  // Nothing orders the waiter's start against the notification, so repeated rounds let the change
  // fall before or during the wait.
  for (int round = 0; round < 50; ++round) {
    InventoryWatch watch = watchInventory();
    auto woke = std::async(std::launch::async, [watch] {
      // Zero marks a time-out; it cannot be mistaken for success, which is watch.seq + 1.
      if (!watch.signal->waitFor(5s)) return std::uint64_t{0};
      return guiInventorySeq();
    });
    notifyGUIInventoryChange();
    EXPECT_EQ(woke.get(), watch.seq + 1);
    // A waiter that reads after the change finds its number behind at once.
    EXPECT_GT(guiInventorySeq(), watch.seq);
  }
  InventoryWatch watch = watchInventory();
  bool called = false, withdrawn = false;
  watch.signal->onFire([&] { called = true; });
  const auto ticket = watch.signal->onFire([&] { withdrawn = true; });
  watch.signal->forget(ticket);
  EXPECT_FALSE(called);
  EXPECT_FALSE(watch.signal->waitFor(10ms));
  notifyGUIInventoryChange();
  // Checked straight after the notification, so the callback must have run before that call
  // returned.
  EXPECT_TRUE(called);
  EXPECT_FALSE(withdrawn);
  EXPECT_TRUE(watch.signal->fired());
}

}  // namespace
}  // namespace zanto
