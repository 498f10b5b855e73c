#include "vorn_service/mcp/state_dir.hpp"

#include <cstdlib>

#include "hosket_api/platform/host.hpp"

namespace vorn_service::mcp {

std::filesystem::path default_state_dir() {
  if (const char* given = std::getenv("VORN_STATE_DIR")) return std::filesystem::path(given);
  if (const char* xdg = std::getenv("XDG_STATE_HOME")) return std::filesystem::path(xdg) / "vorn";
  const auto home = hosket_api::platform::host::home_dir();
  return home.value_or(std::filesystem::path(".")) / ".local" / "state" / "vorn";
}

}  // namespace vorn_service::mcp
