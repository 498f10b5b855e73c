#pragma once
// Exact tracing of a child's descendants (every fork and exec reported by the
// kernel) needs privileges this platform does not grant a user process, so it
// always fails; callers fall back to the descendant monitor, which infers
// descendants from the process table.

#include <expected>
#include <functional>
#include <string>

#include "velquist/platform/io_error.hpp"
#include "velquist/platform/spawn.hpp"

namespace velquist::platform {

inline constexpr const char* kExactTraceUnavailable =
    "exact recursive events require an entitled Endpoint Security provider";

// A child started under an exact trace; its operations are the ordinary
// child's.
struct TracedChild {
  SpawnedChild spawned;
};

// Always fails with kind unsupported and the text above; the callbacks and
// the command are released unused.
[[nodiscard]] std::expected<TracedChild, IoError> start_exact_trace(const Command& command,
                                                      std::function<void(std::string)> on_event,
                                                      std::function<void(std::string)> on_lost);

}  // namespace velquist::platform
