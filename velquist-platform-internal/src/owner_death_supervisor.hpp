#pragma once
// The owner-death supervisor: one small process per owning process that
// kills, with SIGKILL, every child registered with it as soon as the owner
// exits. It is started once, on the first child bound to that owner, and
// serves every later one, so that a bound spawn costs a registration (a few
// system calls) instead of a fork of the owner's whole address space.
//
// A child registers between fork and exec: it sends a process descriptor of
// itself and waits for the supervisor's answer, so its program runs only once
// it is watched and the owner was alive at that moment. When the owner exits,
// the supervisor first closes the registration socket for reading (a late
// registration then fails instead of queueing unseen), kills what is queued
// and what it watches, and ends.

#include <sys/types.h>

#include <expected>

#include "vorn_base/unique_fd.hpp"

namespace velquist::platform {

// A descriptor (close-on-exec, the caller's own copy) of the registration
// socket of the supervisor of `owner`; the supervisor is started first when
// none runs for that owner or the last one has died. Fails with an errno:
// ESRCH when the owner no longer exists. Called in the parent, before the
// child is forked.
std::expected<vorn_base::UniqueFd, int> owner_death_supervisor_channel(pid_t owner);

// Registers the calling process (a child about to execute its program) with
// the supervisor behind `channel` and waits for its answer: 0 once the child
// is watched; ESRCH when the owner has already exited; EPIPE when the
// supervisor ended without answering. Only system calls are made: it runs
// in a child that may share its parent's memory.
int register_with_owner_death_supervisor(int channel);

}  // namespace velquist::platform
