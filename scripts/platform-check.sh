#!/usr/bin/env bash
# Fails when a Linux-only interface appears in the agent's sources outside
# the system seam (src/os/) and the ports (src/platform/), where each one
# sits beside its macOS form. A denylist of identifiers, headers and paths,
# matched on code with its line comments removed; see the report for what it
# cannot see.
set -uo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}

# Calls, flags and constants that macOS does not have (or has in another form).
words=(
  pipe2 dup3 accept4 SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL MSG_MORE TCP_CORK SO_PEERCRED
  sigtimedwait sigwaitinfo signalfd eventfd timerfd_create timerfd_settime
  epoll_create epoll_create1 epoll_ctl epoll_wait inotify_init inotify_init1 inotify_add_watch
  O_TMPFILE O_PATH O_NOATIME prctl sendfile splice tee vmsplice memfd_create getrandom
  get_nprocs get_nprocs_conf sysinfo mremap sched_getaffinity sched_setaffinity
  clock_nanosleep posix_fallocate fallocate secure_getenv program_invocation_name
  strerror_r lseek64 off64_t stat64 fstat64 open64 __linux__ _GNU_SOURCE
  syscall gettid pthread_getattr_np pthread_setaffinity_np
)
# Headers and file-system paths that exist only on Linux.
patterns=(
  '#include[[:space:]]*<linux/' '#include[[:space:]]*<sys/(epoll|inotify|prctl|sendfile|sysinfo|signalfd|eventfd|timerfd|syscall)\.h>'
  '"/proc/' '"/sys/' '#include[[:space:]]*<features\.h>' '#include[[:space:]]*<mntent\.h>'
)

word_re="\\b($(IFS='|'; echo "${words[*]}"))\\b"
found=0
while IFS= read -r -d '' file; do
  case "$file" in "$root"/os/* | "$root"/platform/*) continue ;; esac
  # Line comments out, so prose may name what code must not use.
  hits=$(sed -E 's://.*$::' "$file" | grep -nE "$word_re|$(IFS='|'; echo "${patterns[*]}")")
  if [ -n "$hits" ]; then
    while IFS= read -r hit; do echo "$file:$hit"; done <<<"$hits"
    found=1
  fi
done < <(find "$root" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)

if [ "$found" -ne 0 ]; then
  echo "Linux-only interfaces outside src/os/ and src/platform/ (move them behind the seam with their macOS form)"
  exit 1
fi
echo "platform check: no Linux-only interface outside src/os/ and src/platform/"
