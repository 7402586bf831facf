#pragma once
// A simulated Mac for one test: a temporary HOME with "macsim init" run in
// it, HOME and PATH pointed at it for the test process (the agent finds
// diskutil and launchctl through PATH and the other tools under
// $HOME/.macsim), and helpers to drive the macsim verbs. Everything is
// restored and removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/desk_lane.h"
#include "support/test_paths.h"

namespace zanto::testing {

class MacsimEnv : public ::testing::Test {
 protected:
  struct Run {
    int status = 0;  // 0 on success, otherwise the exit status (or -1)
    std::string output;
  };

  void SetUp() override {
    savedHome_ = saved("HOME");
    savedPath_ = saved("PATH");
    std::string pattern = (std::filesystem::temp_directory_path() / "macsim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    std::string path = root() + "/usr/sbin:" + root() + "/bin";
    if (savedPath_) path += ":" + *savedPath_;
    ::setenv("PATH", path.c_str(), 1);
    Run init = macsim({"init"});
    ASSERT_EQ(init.status, 0) << init.output;
  }

  void TearDown() override {
    // A notification still on its way reads the environment as it starts
    // its tool.
    waitForDesktopLane(std::chrono::seconds(30));
    flushLog();  // lines still on their way would make the folders again
    restore("HOME", savedHome_);
    restore("PATH", savedPath_);
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  const std::string& home() const { return home_; }
  std::string root() const { return home_ + "/.macsim"; }
  std::string volumesDir() const { return root() + "/Volumes"; }

  // Runs "macsim <args>" (the verbs), with optional standard input.
  Run macsim(const std::vector<std::string>& args, std::optional<std::string> input = {}) const {
    return runProgram(::zanto::testing::macsimBinary(), args, std::move(input));
  }

  // Runs one of the stand-in tools under its macOS path, such as
  // "/usr/bin/security".
  Run tool(const std::string& macPath, const std::vector<std::string>& args,
           std::optional<std::string> input = {}) const {
    return runProgram(root() + macPath, args, std::move(input));
  }

  // "macsim plug ..." and the new disk's device path.
  std::string plug(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args{"plug"};
    args.insert(args.end(), options.begin(), options.end());
    Run r = macsim(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(trimSpace(r.output));
  }

  // One JSON array per tool run: the tool's name, then its arguments.
  std::vector<nlohmann::json> calls() const { return jsonLines({"calls"}); }
  void clearCalls() const { macsim({"calls", "--clear"}); }
  // The runs of one tool whose first argument is verb (any when empty).
  std::vector<nlohmann::json> callsOf(const std::string& toolName,
                                      const std::string& verb = "") const {
    std::vector<nlohmann::json> out;
    for (auto& c : calls())
      if (c.size() >= 1 && c[0] == toolName && (verb.empty() || (c.size() >= 2 && c[1] == verb)))
        out.push_back(c);
    return out;
  }

  // {"title", "body"} objects, oldest first.
  std::vector<nlohmann::json> notifications() const {
    return jsonLines({"notifications", "--json"});
  }
  std::vector<nlohmann::json> dialogs() const { return jsonLines({"dialogs"}); }
  std::vector<nlohmann::json> keychainItems() const { return jsonLines({"keychain-list"}); }

  void answer(const std::string& text) const { macsim({"answer", "--text", text}); }
  void answerCancel() const { macsim({"answer", "--cancel"}); }
  void answerHang() const { macsim({"answer", "--hang"}); }
  void setFault(const std::string& name, const std::string& value = "1") const {
    macsim({"fault", "set", name, value});
  }
  void clearFaults() const { macsim({"fault", "clear"}); }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  static Run runProgram(const std::string& program, const std::vector<std::string>& args,
                        std::optional<std::string> input) {
    CommandOptions options(std::chrono::seconds(30), std::move(input));
    CommandResult r = runCommand(program, args, options);
    Run run;
    run.output = r.output;
    if (!r.ok()) run.status = r.exitStatus.value_or(-1);
    return run;
  }

  std::vector<nlohmann::json> jsonLines(const std::vector<std::string>& args) const {
    std::vector<nlohmann::json> out;
    Run r = macsim(args);
    for (auto line : splitLines(r.output)) {
      if (trimSpace(line).empty()) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  std::string home_;
  std::optional<std::string> savedHome_, savedPath_;
};

}  // namespace zanto::testing
