#pragma once
// A look at the registry's writer lock that does not take it.

#include <filesystem>

#include "vorn_registry/registry.hpp"

namespace vorn_registry {

// Whether some process holds the database's writer lock, read from the
// kernel's table of locks without taking the lock, so a writer that is
// opening the database meanwhile is never refused because of the look. A
// missing lock file is not held. A database path that cannot be resolved
// gives its error; where the lock table cannot be read (no /proc/locks),
// `Io`.
[[nodiscard]] Result<bool> writer_lock_held(const std::filesystem::path& database);

}  // namespace vorn_registry
