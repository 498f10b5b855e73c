#pragma once
// The owner-death supervisor: a small process forked by a child between fork
// and exec that kills the child with SIGKILL as soon as the owning process
// exits. Only system calls are made here; both functions run in a child.

#include <sys/types.h>

namespace velquist::platform {

// Forks the supervisor for the calling process (the child about to execute
// its program) and waits for its 4-byte status: 0 when owner and child are
// both watched, else the errno of the failed step (ESRCH when the owner no
// longer exists, EPIPE when the supervisor died before reporting). Returns
// only once the supervisor has closed the pipe as well.
int install_owner_death_supervisor(pid_t owner);

// The supervisor's body: closes every descriptor but the status pipe, watches
// the owner and its parent (the supervised child), reports readiness, and
// ends when either exits. Never returns.
[[noreturn]] void owner_death_supervisor(pid_t owner, int status_fd);

// Writes one 4-byte status to the pipe, retrying interrupted and short writes.
void report_supervisor_status(int status_fd, int status);

}  // namespace velquist::platform
