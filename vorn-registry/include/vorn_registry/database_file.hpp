#pragma once
// The registry database's file name, the same in the daemon's state
// directory and in the legacy one that an import reads from.

#include <string_view>

namespace vorn_registry {

inline constexpr std::string_view kDatabaseFileName = "registry.sqlite3";

}  // namespace vorn_registry
