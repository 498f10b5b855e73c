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

namespace velquist::platform {

struct ProcessSnapshotEntry {
  std::uint64_t start_time_sec = 0;   // seconds since the Unix epoch
  std::uint64_t start_time_usec = 0;  // microseconds within that second
  pid_t pid = 0;
  pid_t parent_pid = 0;
  bool operator==(const ProcessSnapshotEntry&) const = default;
};

// Every process that could be read, in pid order; empty when the table cannot
// be read. Processes that exit while the table is read are left out.
std::vector<ProcessSnapshotEntry> process_snapshot();

// One process's entry; nothing when it does not exist (any more).
std::optional<ProcessSnapshotEntry> read_process_info(pid_t pid);

// The process's argument vector as raw bytes. Pid 0 is refused with kind
// invalid-input; a process that does not exist gives the system's error.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> read_process_argv(pid_t pid);

}  // namespace velquist::platform
