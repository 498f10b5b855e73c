#pragma once
// What the process runner reads of other processes: the process table (a pid
// with its start time names one process even after the pid is reused) and a
// descriptor that names one process and becomes readable once it has exited.

#include <sys/types.h>

#include <optional>

#include "vorn_base/pidfd.hpp"
#include "vorn_base/process_snapshot_entry.hpp"

namespace velquist {
using vorn_base::pidfd_open;
using vorn_base::ProcessSnapshotEntry;

// One process's entry; nothing when it does not exist (any more).
std::optional<ProcessSnapshotEntry> read_process_info(pid_t pid);

}  // namespace velquist
