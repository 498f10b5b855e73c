#pragma once
// The process table, read from /proc: which processes exist, their parents
// and start times (a pid with its start time names one process even after the
// pid is reused), and a process's argument vector.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velquist/platform/io_error.hpp"
#include "vorn_base/process_snapshot_entry.hpp"

namespace velquist::platform {

using vorn_base::ProcessSnapshotEntry;

// Every process that could be read, in pid order; empty when the table cannot
// be read. Processes that exit while the table is read are left out.
std::vector<ProcessSnapshotEntry> process_snapshot();

// One process's entry; nothing when it does not exist (any more).
std::optional<ProcessSnapshotEntry> read_process_info(pid_t pid);

// The process's argument vector as raw bytes. Pid 0 is refused with kind
// invalid-input; a process that does not exist gives the system's error.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> read_process_argv(pid_t pid);

}  // namespace velquist::platform
