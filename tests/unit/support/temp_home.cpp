// Every unit test process runs with its own empty HOME, so nothing a test
// logs or stores lands in the developer's real Library folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/log.h"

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
    flushLog();  // lines still on their way would make the folders again
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

 private:
  std::string home_;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

}  // namespace
