#pragma once
// Process descriptors through the raw system calls (the C library's wrappers
// are not declared for C++ on every system).

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace vorn_base {

// A descriptor naming the process, readable once it has exited; -1 and errno
// on failure (ESRCH when there is no such process).
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends the signal to the process the descriptor names, never to a later
// process that reuses its pid; 0 or -1 and errno.
inline int pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

}  // namespace vorn_base
