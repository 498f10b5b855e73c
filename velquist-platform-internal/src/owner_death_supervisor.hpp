#pragma once
// The owner-death supervisor: a small process forked by a child between fork
// and exec that kills the child with SIGKILL as soon as the owning process
// exits. Only system calls are made here; both functions run in a child.

#include <sys/types.h>

namespace velquist::platform {

// Forks the supervisor for the calling process (the child about to execute
// its program) and waits until it closes the status pipe: 0 when it did so
// without a report (owner and child are both watched, and the supervisor
// holds nothing else), else the errno it reported (ESRCH when the owner no
// longer exists), or EPIPE when it died before it was ready.
int install_owner_death_supervisor(pid_t owner);

// The supervisor's body: closes every descriptor but the status pipe, watches
// the owner and its parent (the supervised child), reports readiness by
// closing the pipe, and ends when either exits. Never returns.
[[noreturn]] void owner_death_supervisor(pid_t owner, int status_fd);

// Writes one 4-byte status to the pipe, retrying interrupted and short writes.
void report_supervisor_status(int status_fd, int status);

}  // namespace velquist::platform
