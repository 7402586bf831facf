#pragma once
// The log ring is shared by every test of the process and may be full: a
// marker line, unique in the process, tells where a test's own lines begin.
#include <string>
#include <vector>

#include "core/log.h"

namespace zanto::testing {

class LogMarks {
 public:
  void mark() {
    static int marks = 0;
    marker_ = "TEST MARK " + std::to_string(++marks);
    logf("%s", marker_);
  }
  // Log messages since the last mark, without time stamp and tag; marks again.
  std::vector<std::string> newLines() {
    auto all = guiLogs().value_or(std::vector<std::string>{});
    std::vector<std::string> out;
    bool after = false;
    for (const auto& line : all) {
      std::string message = line.substr(line.find("] ") + 2);
      if (after) out.push_back(message);
      if (message == marker_) after = true;
    }
    mark();
    return out;
  }

 private:
  std::string marker_;
};

}  // namespace zanto::testing
