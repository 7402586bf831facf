#pragma once
// The agent's one executor for short tasks: work handed off so that its
// caller need not wait (a state report sent, the desktop hosts asked to
// quit), timed one-shots (a launcher file removed once its ticket has
// expired), and the helpers of parallelMap. Its threads come on demand, up
// to kShortTaskThreads, and leave soon after the work is done, so an idle
// agent keeps none. The program stops it at shutdown.
#include <chrono>
#include <cstddef>

#include "core/worker_lane.h"

namespace zanto {

inline constexpr std::size_t kShortTaskThreads = 16;
// Long enough for the fan-outs of one state report, which follow each other
// at once, to reuse the same threads; short enough that an idle agent is
// seen with none.
inline constexpr std::chrono::milliseconds kShortTaskQuiet{50};
// How long the program's end waits for the tasks still running.
inline constexpr std::chrono::milliseconds kShortTaskStopBound{500};

WorkerLane& shortTasks();

}  // namespace zanto
