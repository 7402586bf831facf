#pragma once
// System calls whose form differs between macOS and Linux, each with both
// forms side by side. Outside src/os/ and src/platform/ the agent uses only
// the POSIX calls both systems share; `make test` checks that.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace zanto::platform {

// A pipe whose two ends are closed on exec; 0, or the errno.
int closeOnExecPipe(int fds[2]);
// The same, each end owned; with O_NONBLOCK on both when `nonBlocking`.
int closeOnExecPipe(UniqueFd& read, UniqueFd& write, bool nonBlocking = false);

// A descriptor that becomes readable once the child `pid` has ended, so that
// a wait for it can sit in poll() beside others and end at a deadline: a
// pidfd on Linux, a kqueue watching the process on macOS. Empty where the
// system offers neither (the caller then waits without a deadline); a child
// that has already ended still makes it readable.
UniqueFd childExitDescriptor(pid_t pid);

// An IPv4 stream socket, closed on exec, that never raises SIGPIPE; -1 with
// errno set on failure.
int streamSocket();

// Makes writes to a connected socket report EPIPE instead of raising
// SIGPIPE, where the system does that per socket.
void preventSigpipe(int fd);

// Gives memory that the allocator holds free back to the system (after a
// burst of connections, say); the allocator keeps what it can reuse soon.
void releaseFreeMemory();

// One heap for every thread, before any thread but the first runs. glibc
// gives threads arenas of their own (up to eight a core), and each keeps
// the pages it has touched: with request lanes and short tasks whose threads
// come and go, a steady agent's memory crept up for hours. macOS's
// allocator keeps no heap per thread: nothing to do there.
void shareOneHeap();

// Names the calling thread as the system's tools (ps, top, /proc) show it,
// clipped to 15 bytes.
void nameThisThread(const char* name);

// The processor architecture this program was built for, in Go's words
// ("amd64", "arm64").
constexpr std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// The system's words for an error number, as the C library gives them.
std::string errorDescription(int err);

// Asks the system to put what was written to the file on its medium, not
// only in a cache; 0, or the errno. On macOS that is F_FULLFSYNC (fsync
// there may leave the bytes in the drive's own cache), fsync elsewhere.
int flushFileToMedium(int fd);

// The same for a folder opened for reading, so that a name just made in it
// survives a power cut or a pulled stick. A file system that cannot flush
// a folder has no such cache to empty: that is 0, not a failure.
int flushFolderToMedium(int fd);

}  // namespace zanto::platform
