#pragma once
// The optional log of every spawned child's pid, for outside tooling that
// looks for stray children: when VELQUIST_CHILD_PID_LOG_PATH names a file,
// each start appends one decimal pid and a line feed to it.

#include <cstdint>
#include <expected>

#include "velquist/types.hpp"

namespace velquist {

// Appends the pid when the variable is set and not empty. The file is created
// owner-only (0600) and never through a symbolic link; it is opened and
// closed for every pid so that starts in several processes append whole lines.
[[nodiscard]] std::expected<void, IoError> log_spawned_child_pid(std::uint32_t pid);

}  // namespace velquist
