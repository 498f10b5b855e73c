#pragma once
// The process runner's names for what its operating-system part reads of
// other processes: the process table (a pid with its start time names one
// process even after the pid is reused) and a descriptor that names one
// process and becomes readable once it has exited.

#include "velquist/platform/pidfd.hpp"
#include "velquist/platform/process_table.hpp"

namespace velquist {
using platform::pidfd_open;
using platform::ProcessSnapshotEntry;
using platform::read_process_info;
}  // namespace velquist
