#pragma once
// The dashboard's change events: a long poll that answers as soon as the
// inventory sequence number passes the one the page has seen, or after
// 110 s. A waiting request is parked: it holds no thread and no lock.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/http_server.h"

namespace zanto {

inline constexpr std::chrono::seconds kGUIEventsWait{110};

// "since" as the page sends it: trimmed decimal digits; empty or anything
// else counts as 0, and a number past 64 bits as the largest one.
std::uint64_t parseEventsSince(std::string_view text);

// Answers at once when "since" is below the current number; otherwise on the
// next change or after the wait. A client that leaves gets nothing.
void handleGUIEvents(http::ResponseWriter& w, const http::Request& r,
                     std::chrono::milliseconds wait = kGUIEventsWait);

}  // namespace zanto
