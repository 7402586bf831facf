#include "core/short_tasks.h"

namespace zanto {

WorkerLane& shortTasks() {
  static WorkerLane tasks(
      {.maxThreads = kShortTaskThreads, .quiet = kShortTaskQuiet, .threadName = "task"});
  return tasks;
}

}  // namespace zanto
