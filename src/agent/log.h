#pragma once
// The event log: one line per event to standard output, to the log file in
// the state root and to the UI ring that the dashboard shows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/format.h"

namespace zanto {

inline constexpr std::size_t kUILogCapacity = 400;

void logLine(std::string_view message);

template <class... A>
void logf(std::string_view format, const A&... args) {
  logLine(sprintf(format, args...));
}

// Adds a finished line to the ring and appends it to the log file.
void appendUILog(const std::string& line);

// A copy of the ring, oldest first; nothing when nothing was logged.
std::optional<std::vector<std::string>> guiLogs();

// Local time as "2006-01-02 15:04:05".
std::string logTimestamp();

}  // namespace zanto
