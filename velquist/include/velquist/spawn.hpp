#pragma once
// What the process runner starts a child from and hands back: the prepared
// command (program, arguments, directory, environment, stream modes,
// child-side step and admission), the admission gate, and the handle of a
// spawned child with the parent's ends of its pipes. The types are the shared
// vocabulary of vorn_base; starting the child is the runner's.

#include <cstdint>
#include <expected>
#include <optional>

#include "vorn_base/child_process.hpp"
#include "vorn_base/command.hpp"
#include "vorn_base/io_error.hpp"

namespace velquist {
using vorn_base::ChildConfig;
using vorn_base::ChildProcess;
using vorn_base::Command;
using vorn_base::SpawnAdmission;
using vorn_base::SpawnAdmitter;
using vorn_base::SpawnedChild;
using vorn_base::SpawnPermit;
using vorn_base::StdioMode;

// The session form of the child-side step: process group, binding to the
// calling process through the owner-death supervisor, and priority.
void configure_command(Command& command, bool create_process_group, bool bind_to_owner,
                       std::optional<std::int32_t> priority);

// Spawns a session child: passes the command's admission (when it has one)
// and holds its permit only across the spawn itself. A failure of the start
// is that operating-system error, and no child is left behind.
[[nodiscard]] std::expected<SpawnedChild, vorn_base::IoError> spawn_session_child(const Command& command);

}  // namespace velquist
