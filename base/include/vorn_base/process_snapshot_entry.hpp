#pragma once
// One process as the process table shows it: a pid with its start time names
// one process even after the pid is reused.

#include <sys/types.h>

#include <cstdint>

namespace vorn_base {

struct ProcessSnapshotEntry {
  std::uint64_t start_time_sec = 0;   // seconds since the Unix epoch
  std::uint64_t start_time_usec = 0;  // microseconds within that second
  pid_t pid = 0;
  pid_t parent_pid = 0;
  bool operator==(const ProcessSnapshotEntry&) const = default;
};

}  // namespace vorn_base
