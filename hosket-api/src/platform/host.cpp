/*
 * Takes the home directory from HOME alone; an unset variable gives nullopt, with no fallback.
 */
#include "hosket_api/platform/host.hpp"

#include <cstdlib>

namespace hosket_api::platform::host {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace hosket_api::platform::host
