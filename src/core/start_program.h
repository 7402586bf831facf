#pragma once
// Starting a program without waiting for it: windows, the menu-bar host and
// the desktop's opener live on after the call returns. Their exits are
// collected by one thread that sleeps until one comes, so none stays behind
// as a zombie and nothing wakes while a program runs.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zanto {

// Starts the program with the arguments (standard input, output and error on
// /dev/null) and returns its process id once it runs. A program named without
// a slash is looked up in PATH. The error is the failure to start, as
// "fork/exec <path>: <reason>".
Result<pid_t> startProgram(std::string_view program, const std::vector<std::string>& args);

// The same, watched for `grace`: an opener that gives up (no application for
// the file) ends within it with a failing status, which is the error ("exit
// status N", "signal: killed"); one that still runs then, or ended well, has
// done its part. The program lives on after the call, as with startProgram.
Status startProgramWatched(std::string_view program, const std::vector<std::string>& args,
                           std::chrono::milliseconds grace);

// At the program's end: no more exits are collected, and the thread that
// collects them is joined.
void stopCollectingPrograms();

}  // namespace zanto
