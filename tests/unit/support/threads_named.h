#pragma once
// Threads are counted by the name they give themselves: sanitizers add
// threads of their own to the process.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace zanto::testing {

inline std::size_t threadsNamed(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace zanto::testing
