#include "desktop/desk_tasks.h"

#include <gtest/gtest.h>

#include "core/change_signal.h"
#include "support/manual_clock.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

struct Notices {
  std::vector<std::string> bodies;
  DeskTasks::Notify fn() {
    return [this](const std::string& title, const std::string& body) {
      EXPECT_EQ(title, "ZANTO Sorvane");
      bodies.push_back(body);
    };
  }
};

TEST(DeskTasks, EachStepIsSignalledAndTheStartAndEndAreShownAtTheDesk) {
  testing::ManualClock clock;
  Notices notices;
  DeskTasks tasks(clock, notices.fn());
  const auto before = guiInventorySeq();
  const auto id = tasks.start({.kind = kTaskErase,
                               .title = "Effacement de « Stick A » (16.0 GB)",
                               .step = "Demandé par le Centre ZANTO"});
  tasks.step(id, "Effacement en cours");
  clock.advance(4s);
  tasks.finish(id, true, "Support effacé : volume ZAVORIVA prêt", "");
  EXPECT_EQ(guiInventorySeq(), before + 3) << "start, step and end each wake the page";
  EXPECT_EQ(notices.bodies,
            (std::vector<std::string>{
                "Effacement de « Stick A » (16.0 GB) : Demandé par le Centre ZANTO",
                "Effacement de « Stick A » (16.0 GB) : Support effacé : volume ZAVORIVA prêt"}));
  auto shown = tasks.current();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].State, "done");
  EXPECT_EQ(shown[0].EndedAt - shown[0].StartedAt, 4s);

  // An ended task takes no more steps; a failure says why.
  tasks.step(id, "late");
  EXPECT_EQ(tasks.current()[0].Step, "Support effacé : volume ZAVORIVA prêt");
  const auto quiet =
      tasks.start({.kind = kTaskCreate, .title = "Création", .step = "PIN", .announce = false});
  tasks.finish(quiet, false, "Échec", "creation PIN annulee");
  EXPECT_EQ(notices.bodies.back(), "Création : Échec — creation PIN annulee");
  EXPECT_EQ(notices.bodies.size(), 3u)
      << "a task that announces itself otherwise has no start notice";
  EXPECT_EQ(tasks.current()[0].ID, quiet) << "newest first";
}

TEST(DeskTasks, FinishedTasksStayFiveMinutesAndAnAbandonedWaitFailsAtItsDeadline) {
  testing::ManualClock clock;
  Notices notices;
  DeskTasks tasks(clock, notices.fn());
  const auto erased = tasks.start({.kind = kTaskErase, .title = "Effacement", .step = "…"});
  tasks.finish(erased, true, "Support effacé", "");
  const auto made = tasks.start({.kind = kTaskCreate, .title = "Création", .step = "PIN"});
  tasks.wait(made, "En attente du Centre ZANTO", "ZTGEN-1", 600s, "generation ZAVORIVA expiree");
  EXPECT_EQ(tasks.running(kTaskCreate, "ZTGEN-1"), made);
  EXPECT_FALSE(tasks.running(kTaskCreate, "ZTGEN-2"));
  EXPECT_FALSE(tasks.running(kTaskErase, "ZTGEN-1"));

  clock.advance(300s);
  EXPECT_EQ(tasks.current().size(), 2u) << "five minutes exactly: still shown";
  clock.advance(1s);
  ASSERT_EQ(tasks.current().size(), 1u);
  EXPECT_EQ(tasks.current()[0].ID, made);
  EXPECT_EQ(tasks.current()[0].State, "running");

  clock.advance(299s);
  auto late = tasks.current();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].State, "failed");
  EXPECT_EQ(late[0].Message, "generation ZAVORIVA expiree");
  EXPECT_EQ(late[0].EndedAt - late[0].StartedAt, 600s);
  EXPECT_FALSE(tasks.running(kTaskCreate, "ZTGEN-1")) << "a finalisation now comes too late";
}

TEST(DeskTasks, ARunningTaskIsNeverDroppedToMakeRoom) {
  testing::ManualClock clock;
  Notices notices;
  DeskTasks tasks(clock, notices.fn());
  const auto held = tasks.start({.kind = kTaskCreate, .title = "Création", .step = "PIN"});
  for (int i = 0; i < 12; ++i) {
    auto id =
        tasks.start({.kind = kTaskErase, .title = "Effacement " + std::to_string(i), .step = "…"});
    tasks.finish(id, true, "ok", "");
  }
  auto shown = tasks.current();
  EXPECT_EQ(shown.size(), kTasksKept);
  EXPECT_EQ(shown.front().Title, "Effacement 11");
  EXPECT_EQ(shown.back().ID, held);
}

TEST(DeskTexts, OutsideTextsStayOnOneLine) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"SanDisk Cruzer", 48, "SanDisk Cruzer"},
      {"photo\nEffacer ce support ?", 48, "photo?Effacer ce support ?"},
      {"a\rb\tc\x7f"
       "d",
       48, "a?b?c?d"},
      {"fichier\u2028ligne\u202egpj.exe", 48, "fichier?ligne?gpj.exe"},
      {"\xff\xfeok", 48, "??ok"},
      {"vacances-été-2024.jpg", 10, "vacances-é…"},
      {"exactement", 10, "exactement"},
  };
  for (const auto& c : cases) EXPECT_EQ(singleLine(c.in, c.max), c.out) << c.in;
  drive d;
  d.Name = "Stick\nA";
  d.SizeHuman = "16.0 GB";
  EXPECT_EQ(eraseTaskTitle(d), "Effacement de « Stick?A » (16.0 GB)");
}

}  // namespace
}  // namespace zanto
