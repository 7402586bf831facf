#pragma once
// The shutdown signal: closed once, by the dashboard's quit or a failed
// readiness probe; the start-up task waits on it.
namespace zanto {

// Closes the shutdown signal once; any task, any number of times.
void requestApplicationShutdown();

// Returns once the signal is closed.
void waitForApplicationShutdown();

}  // namespace zanto
