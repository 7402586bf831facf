// Every unit test process runs with its own empty HOME, so nothing a test
// logs or stores lands in the developer's real Library folders; and it ends
// as the program does, its short tasks stopped and their threads joined.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/short_tasks.h"

namespace {

using zanto::flushLog;

class TempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zanto-unit-XXXXXX";
    if (const char* dir = mkdtemp(tmpl)) {
      home_ = dir;
      setenv("HOME", home_.c_str(), 1);
    }
  }
  void TearDown() override {
    // A thread still lingering at the end would keep what it holds (the
    // TLS library's per-thread state) past the leak check.
    zanto::shortTasks().stop(std::chrono::steady_clock::now() + zanto::kShortTaskStopBound);
    flushLog();  // lines still on their way would make the folders again
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

 private:
  std::string home_;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

}  // namespace
