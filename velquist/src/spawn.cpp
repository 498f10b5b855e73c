/*
 * Passes command setup and child spawning straight to the platform layer; arguments, results and
 * errors go through unchanged, so platform differences belong there.
 */
#include "velquist/spawn.hpp"

#include "velquist/platform/spawn.hpp"

namespace velquist {

void configure_command(Command& command, bool create_process_group, bool bind_to_owner,
                       std::optional<std::int32_t> priority) {
  platform::configure_command(command, create_process_group, bind_to_owner, priority);
}

std::expected<SpawnedChild, vorn_base::IoError> spawn_session_child(const Command& command) {
  return platform::spawn_session_child(command);
}

}  // namespace velquist
