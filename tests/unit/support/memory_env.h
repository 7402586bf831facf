#pragma once
// One test's machine in memory: a temporary HOME for the state directory,
// and the stand-ins of every port (support/memory_ports.h) in place for the
// test, with the sticks' volumes in a folder of that HOME. Everything is put
// back and removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/log.h"
#include "desktop/desk_lane.h"
#include "support/mac_ports.h"
#include "support/memory_ports.h"

namespace zanto::testing {

class MemoryEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("HOME");
    if (saved) savedHome_ = saved;
    std::string pattern = (std::filesystem::temp_directory_path() / "memory-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ports_.emplace(volumesDir());
    // The user's folders where a Mac has them.
    ports_->desktop.setUserFolders({home_ + "/Downloads", home_ + "/Desktop"});
    platform::installPorts(ports_->ports());
  }

  void TearDown() override {
    // A notification still on its way would reach the next test's desk.
    waitForDesktopLane(std::chrono::seconds(30));
    platform::installPorts(macPorts());
    flushLog();  // lines still on their way would make the folders again
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  const std::string& home() const { return home_; }
  // Where the sticks' volumes are mounted, this machine's /Volumes.
  std::string volumesDir() const { return home_ + "/.volumes"; }

  MemoryPorts& ports() { return *ports_; }
  MemoryDrives& drives() { return ports_->drives; }
  MemorySecretStore& secrets() { return ports_->secrets; }
  MemoryDesktop& desk() { return ports_->desktop; }
  MemoryAutostart& autostart() { return ports_->autostart; }
  MemoryHardware& hardware() { return ports_->hardware; }

  // A stick and its identifier.
  std::string plug(const NewStick& shape = {}) { return drives().plug(shape); }

 private:
  std::string home_;
  std::optional<std::string> savedHome_;
  std::optional<MemoryPorts> ports_;
};

}  // namespace zanto::testing
