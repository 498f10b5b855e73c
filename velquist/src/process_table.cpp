/*
 * Forwards a process lookup by pid to the platform layer, unchanged.
 */
#include "velquist/process_table.hpp"

#include "velquist/platform/process_table.hpp"

namespace velquist {

std::optional<ProcessSnapshotEntry> read_process_info(pid_t pid) { return platform::read_process_info(pid); }

}  // namespace velquist
