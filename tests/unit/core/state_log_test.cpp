#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/options.h"
#include "core/durable_file.h"
#include "core/log.h"
#include "core/start_options.h"
#include "core/state_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanto-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    flushLog();  // lines still on their way would make the folders again
    fs::remove_all(home_);
  }
  std::string home_;
};

TEST_F(TempHome, PredecessorDirectoryIsMovedOnce) {
  const fs::path base = fs::path(home_) / "Library/Application Support/ZANTO";
  fs::create_directories(base / "Vostrel");
  std::ofstream(base / "Vostrel" / "server.json") << "{}";
  EXPECT_EQ(stateRootDir(), (base / "Sorvane").string());
  EXPECT_TRUE(fs::exists(base / "Sorvane" / "server.json"));
  EXPECT_FALSE(fs::exists(base / "Vostrel"));
  // A predecessor appearing later is left alone once the state root exists.
  fs::create_directories(base / "Vostrel");
  EXPECT_EQ(stateRootDir(), (base / "Sorvane").string());
  EXPECT_TRUE(fs::exists(base / "Vostrel"));
}

TEST_F(TempHome, MigratedStateRootIsOwnerOnly) {
  const fs::path base = fs::path(home_) / "Library/Application Support/ZANTO";
  fs::create_directories(base / "Vostrel");
  fs::permissions(base / "Vostrel", fs::perms(0755));
  for (const char* name : {"pairing.json", "gui_token", "server.json", "zanto_sorvane.log"}) {
    std::ofstream(base / "Vostrel" / name) << "secret";
    fs::permissions(base / "Vostrel" / name, fs::perms(0644));
  }
  std::ofstream(fs::path(home_) / "elsewhere") << "x";
  fs::permissions(fs::path(home_) / "elsewhere", fs::perms(0644));
  fs::create_symlink(fs::path(home_) / "elsewhere", base / "Vostrel" / "link");
  const fs::path root = stateRootDir();
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"pairing.json", "gui_token", "server.json", "zanto_sorvane.log"}) {
    ASSERT_EQ(stat((root / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  ASSERT_EQ(stat((fs::path(home_) / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // a link's target is not touched
}

TEST_F(TempHome, EnsureStateRootCreatesOwnerOnlyDirectories) {
  ASSERT_TRUE(ensureStateRoot());
  struct stat st {};
  ASSERT_EQ(stat(stateRootDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home_ + "/Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TempHome, RingKeepsNewest400AndFileKeepsAll) {
  for (int i = 1; i <= 401; ++i) logf("LINE n=%d", i);
  flushLog();
  auto lines = guiLogs();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 400u);
  EXPECT_NE(lines->front().find("LINE n=2"), std::string::npos);
  EXPECT_NE(lines->back().find("LINE n=401"), std::string::npos);
  const std::string file = stateRootDir() + "/zanto_sorvane.log";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  int count = 0;
  for (std::string l; std::getline(in, l);) ++count;
  EXPECT_EQ(count, 401);
}

TEST_F(TempHome, OutsideTextsCannotForgeOrSwellALine) {
  const std::string forged =
      "x\n2026-01-01 00:00:00 [ZANTO SORVANE] PAIRING OK origin=\"https://evil\"";
  struct Case {
    std::string value, shown;
  };
  const Case cases[] = {
      {forged, "x\\n2026-01-01 00:00:00 [ZANTO SORVANE] PAIRING OK origin=\"https://evil\""},
      {"a\rb\tc\x1b[31m\x7f", "a\\rb\\tc\\x1b[31m\\x7f"},
      {"sep\xE2\x80\xA8line\xC2\x85", "sep\\u2028line\\u0085"},
      {"bad \xff utf", "bad \\xff utf"},
      {"Clé « ZANTO » \\ \"q\"", "Clé « ZANTO » \\ \"q\""},
  };
  for (const auto& c : cases) {
    logf("TRUST REMOVED key=%s", c.value);
    EXPECT_EQ(guiLogs()->back().substr(36), "TRUST REMOVED key=" + c.shown) << c.shown;
    logLine("RAW " + c.value);
    EXPECT_EQ(guiLogs()->back().substr(36), "RAW " + c.shown) << c.shown;
  }
  logf("BROWSER CONNECTED origin=%q user_agent=%q n=%d", std::string(65000, 'o'), "ua", 7);
  const std::string clipped = guiLogs()->back();
  EXPECT_EQ(clipped.substr(36), "BROWSER CONNECTED origin=\"" + std::string(kLogTextLimit, 'o') +
                                    "...\" user_agent=\"ua\" n=7");
  logf("CUT v=%s",
       std::string(kLogTextLimit - 1, 'a') + "é");  // cut inside é keeps whole characters
  EXPECT_EQ(guiLogs()->back().substr(36), "CUT v=" + std::string(kLogTextLimit - 1, 'a') + "...");
  flushLog();
  std::ifstream in(stateRootDir() + "/zanto_sorvane.log");
  std::size_t lines = 0;
  for (std::string l; std::getline(in, l);) {
    ++lines;
    EXPECT_TRUE(l.starts_with("20")) << l;
    EXPECT_EQ(l.substr(19, 17), " [ZANTO SORVANE] ") << l;
  }
  EXPECT_EQ(lines, 2 * std::size(cases) + 2);
}

TEST_F(TempHome, LogFileIsRotatedKeepingOneOlderFile) {
  const std::string file = stateRootDir() + "/zanto_sorvane.log";
  const std::string chunk(kLogTextLimit, 'z');
  // Three files' worth of lines: the log never holds more than two.
  const std::size_t perLine = 36 + 8 * (kLogTextLimit + 3) + 1;
  const std::size_t count = 3 * kLogFileLimit / perLine;
  for (std::size_t i = 0; i < count; ++i)
    logf("FILL %s%s%s%s%s%s%s%s", chunk, chunk, chunk, chunk, chunk, chunk, chunk, chunk);
  logf("LAST");
  flushLog();
  struct stat cur {
  }, old{};
  ASSERT_EQ(stat(file.c_str(), &cur), 0);
  ASSERT_EQ(stat((file + ".1").c_str(), &old), 0);
  EXPECT_LE(static_cast<std::size_t>(cur.st_size), kLogFileLimit);
  EXPECT_LE(static_cast<std::size_t>(old.st_size), kLogFileLimit);
  EXPECT_GT(static_cast<std::size_t>(old.st_size), kLogFileLimit - 2 * perLine);
  EXPECT_EQ(old.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file + ".2"));
  std::ifstream in(file);
  std::string last;
  for (std::string l; std::getline(in, l);) last = l;
  EXPECT_TRUE(last.ends_with("] LAST")) << last;
}

TEST_F(TempHome, LogFileFollowsItsFolder) {
  const fs::path root = stateRootDir();
  const fs::path file = root / "zanto_sorvane.log";
  auto lines = [&](const fs::path& f) {
    flushLog();
    std::ifstream in(f);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(36));
    return out;
  };
  logf("FIRST");
  EXPECT_EQ(lines(file), std::vector<std::string>{"FIRST"});
  // Moved aside: the next line goes to a new file at the usual place.
  fs::rename(file, root / "aside.log");
  logf("AFTER FILE MOVE");
  EXPECT_EQ(lines(file), std::vector<std::string>{"AFTER FILE MOVE"});
  EXPECT_EQ(lines(root / "aside.log"), std::vector<std::string>{"FIRST"});
  const fs::path moved = root.string() + ".aside";
  fs::rename(root, moved);
  logf("AFTER FOLDER MOVE");
  EXPECT_EQ(lines(file), std::vector<std::string>{"AFTER FOLDER MOVE"});
  EXPECT_EQ(lines(moved / "zanto_sorvane.log"), std::vector<std::string>{"AFTER FILE MOVE"});
  // A folder further up moved: the same.
  const fs::path zanto = root.parent_path();
  fs::rename(zanto, zanto.string() + ".aside");
  logf("AFTER UPPER FOLDER MOVE");
  EXPECT_EQ(lines(file), std::vector<std::string>{"AFTER UPPER FOLDER MOVE"});
  // Removed while the agent runs: made again for the next line, owner-only.
  fs::remove_all(root);
  logf("SECOND");
  EXPECT_EQ(lines(file), std::vector<std::string>{"SECOND"});
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Another writer filling the file: it still rotates within a hundred lines.
  {
    std::ofstream grow(file, std::ios::app);
    grow << std::string(kLogFileLimit - 64, 'x') << "\n";
  }
  for (int i = 0; i < 100; ++i) logf("MORE n=%d", i);
  flushLog();
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::size_t>(st.st_size), kLogFileLimit);
  EXPECT_TRUE(fs::exists(root / "zanto_sorvane.log.1"));
}

// Standard output and the log file get the same lines in the same order,
// however many threads log, and a file moved aside or removed (kept here by
// a second name) while they do so loses none of them.
TEST_F(TempHome, FileMatchesStandardOutputUnderConcurrentWriters) {
  const fs::path root = stateRootDir();
  const fs::path file = root / "zanto_sorvane.log";
  const fs::path captured = fs::path(home_) / "stdout.txt";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::dup2(out, STDOUT_FILENO), STDOUT_FILENO);
  ::close(out);

  logf("WINDOW OPEN");
  // The writers go on until told; each step waits for lines made after the
  // one before it.
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<int> made(kThreads, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &stop, &written, &made] {
      for (int i = 0; !stop; ++i) {
        logf("WRITER t=%d n=%d agent=%q", t, i, "Mozilla/5.0 \xE2\x80\xA8 \"quoted\"");
        made[t] = i + 1;
        ++written;
      }
    });
  auto moreLines = [&](int n) {
    const int from = written;
    while (written < from + n) std::this_thread::yield();
  };
  moreLines(500);
  flushLog();  // so that each file gets lines
  fs::rename(file, root / "aside.log");
  moreLines(500);
  flushLog();
  fs::create_hard_link(file, root / "kept.log");
  fs::remove(file);
  moreLines(500);
  stop = true;
  for (auto& w : writers) w.join();
  logf("WINDOW CLOSED");
  flushLog();

  std::fflush(stdout);
  ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  ::close(saved);

  // Other threads of the test program may log too: the window between the
  // two marks is compared.
  auto window = [](const std::string& text) {
    const std::size_t open = text.find("] WINDOW OPEN");
    const std::size_t close = text.find("] WINDOW CLOSED");
    if (open == std::string::npos || close == std::string::npos) return std::string();
    const std::size_t from = text.rfind('\n', open);
    const std::size_t to = text.find('\n', close);
    return text.substr(from == std::string::npos ? 0 : from + 1, to - from);
  };
  const std::string shown = window(readAll(captured));
  const std::string aside = readAll(root / "aside.log");
  const std::string kept = readAll(root / "kept.log");
  const std::string current = readAll(file);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(window(aside + kept + current), shown);
  // Each of the three files got lines, and each writer's lines are all there
  // in its own order, each made safe once.
  EXPECT_NE(aside.find("WRITER"), std::string::npos);
  EXPECT_NE(kept.find("WRITER"), std::string::npos);
  EXPECT_NE(current.find("WRITER"), std::string::npos);
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(shown);
  for (std::string l; std::getline(lines, l);) {
    int t = 0, n = 0;
    const std::size_t at = l.find("] WRITER ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "] WRITER t=%d n=%d", &t, &n), 2) << l;
    EXPECT_EQ(n, next[t]++) << l;
    EXPECT_TRUE(l.ends_with(R"( agent="Mozilla/5.0 \u2028 \"quoted\"")")) << l;
  }
  EXPECT_EQ(next, made);
}

// Lines still on their way to the file when the process ends get there,
// whatever ends it. Each way runs in a process of its own, with a HOME
// chosen by the test and handed down.
TEST(LogEnds, WaitingLinesReachTheFileWhateverEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*end)();
    int signal;  // the one the process still ends by
  };
  static const Case cases[] = {
      {"terminate", [] { std::terminate(); }, SIGABRT},
      {"SIGTERM",
       [] {
         ::kill(::getpid(), SIGTERM);
         for (;;) ::pause();
       },
       SIGTERM},
      {"SIGINT",
       [] {
         ::kill(::getpid(), SIGINT);
         for (;;) ::pause();
       },
       SIGINT},
      {"fault",
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       },
       SIGSEGV},
  };
  // The child runs this test again from the start: the HOME made by the
  // parent reaches it through the environment.
  const char* given = std::getenv("ZANTO_LOG_END_HOME");
  std::string home = given ? given : "";
  if (home.empty()) {
    char tmpl[] = "/tmp/zanto-log-end-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("ZANTO_LOG_END_HOME", home.c_str(), 1);
  }
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& c : cases) {
    // The state root is there, as it is once the agent runs: after a crash
    // the log makes no folder.
    const std::string caseHome = home + "/" + c.name;
    const std::string root = caseHome + "/Library/Application Support/ZANTO/Sorvane";
    fs::create_directories(root);
    setenv("HOME", caseHome.c_str(), 1);
    EXPECT_EXIT(
        {
          keepLogThroughExits();
          // The first few write themselves; those after them wait for the
          // writer's next round, which the end comes before.
          for (int i = 0; i < 50; ++i) logf("LAST WORDS n=%d", i);
          c.end();
        },
        // A sanitizer that takes the fault over ends the process its own
        // way (an exit status, or an abort).
        [&c](int status) {
          if (c.signal == SIGSEGV) return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
          return WIFSIGNALED(status) && WTERMSIG(status) == c.signal;
        },
        "")
        << c.name;
    const std::string text = readAll(root + "/zanto_sorvane.log");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("] LAST WORDS n=", at)) != std::string::npos; ++at)
      ++count;
    EXPECT_EQ(count, 50u) << c.name;
    EXPECT_NE(text.find("] LAST WORDS n=49\n"), std::string::npos) << c.name;
  }
  setenv("HOME", savedHome.c_str(), 1);
  unsetenv("ZANTO_LOG_END_HOME");
  fs::remove_all(home);
}

TEST_F(TempHome, ConcurrentWritersLeaveOneWholeFile) {
  const std::string path = home_ + "/record.json";
  const std::string a(5000, 'a'), b(7000, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 300; ++i)
      if (!writeFileDurably(path, content, 0600)) ++failures;
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures, 0);
  auto content = readWholeFile(path);
  ASSERT_TRUE(content);
  EXPECT_TRUE(*content == a || *content == b);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t leftovers = 0;
  for (auto& e : fs::directory_iterator(home_))
    if (e.path().filename().string().starts_with("record.json.tmp")) ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}

TEST(Options, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    bool background, autostart, version;
    std::string server;
  };
  const Case cases[] = {
      {{}, ParseOutcome::Run, false, false, false, ""},
      {{"-background"}, ParseOutcome::Run, true, false, false, ""},
      {{"--background=false", "-autostart=true"}, ParseOutcome::Run, false, true, false, ""},
      {{"-server", "https://z.example", "-version"},
       ParseOutcome::Run,
       false,
       false,
       true,
       "https://z.example"},
      {{"--server=https://z.example"}, ParseOutcome::Run, false, false, false, "https://z.example"},
      {{"stray", "-nope"}, ParseOutcome::Run, false, false, false, ""},
      {{"-background", "--", "-nope"}, ParseOutcome::Run, true, false, false, ""},
      {{"-nope"}, ParseOutcome::Error, false, false, false, ""},
      {{"-version", "-nope"}, ParseOutcome::Error, false, false, false, ""},
      {{"-background=yes"}, ParseOutcome::Error, false, false, false, ""},
      {{"---background"}, ParseOutcome::Error, false, false, false, ""},
      {{"-server"}, ParseOutcome::Error, false, false, false, ""},
      {{"-h"}, ParseOutcome::Help, false, false, false, ""},
      {{"-help"}, ParseOutcome::Help, false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.outcome, c.outcome) << label;
    if (c.outcome != ParseOutcome::Run) continue;
    EXPECT_EQ(r.options.background, c.background) << label;
    EXPECT_EQ(r.options.autostart, c.autostart) << label;
    EXPECT_EQ(r.options.version, c.version) << label;
    EXPECT_EQ(r.options.server, c.server) << label;
  }
}

}  // namespace
}  // namespace zanto
