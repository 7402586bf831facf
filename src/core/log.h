#pragma once
// The event log: one line per event to standard output, to the log file in
// the state root and to the UI ring that the dashboard shows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_format.h"

namespace zanto {

inline constexpr std::size_t kUILogCapacity = 400;

// A text value longer than this is clipped in a log line; a header or a body
// member from any web page must not grow the log without bound.
inline constexpr std::size_t kLogTextLimit = 512;

// The log file is renamed to "zanto_sorvane.log.1" (replacing the older one)
// once it would grow past this size.
inline constexpr std::size_t kLogFileLimit = 8 << 20;

// Writes one line. Control characters in the message are escaped here, for
// every caller, so no outside text can start a line of its own.
void logLine(std::string_view message);

// The format filled with the values, each text clipped to kLogTextLimit.
std::string formatLogMessage(std::string_view format, std::span<const FmtArg> args);

// logLine(formatLogMessage(format, args)), made without copies.
void logFormatted(std::string_view format, std::span<const FmtArg> args);

template <class... A>
void logf(Format<A...> format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  logFormatted(format.text(), std::span<const FmtArg>(list, sizeof...(A)));
}

// Adds a finished line to the ring and appends it to the log file.
void appendUILog(const std::string& line);

// Returns once every line made so far is in the log file (lines reach it
// within a moment on their own).
void flushLog();

// Makes the lines still on their way reach the log file whatever ends the
// process: a terminating signal (TERM, INT, HUP, QUIT; the process then
// ends by that signal, as it would have), std::terminate, or a crash. To be
// called by the program before it starts any thread.
void keepLogThroughExits();

// A copy of the ring, oldest first; nothing when nothing was logged.
std::optional<std::vector<std::string>> guiLogs();

// Local time as "2006-01-02 15:04:05".
std::string logTimestamp();

}  // namespace zanto
