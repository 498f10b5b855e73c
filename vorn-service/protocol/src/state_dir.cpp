#include "vorn_service/state_dir.hpp"

#include <cstdlib>

namespace vorn_service::state_dir {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> resolve(const std::optional<std::filesystem::path>& given,
                                             const EnvLookup& env) {
  if (given && !given->empty()) return *given;
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  if (auto dir = set("VORN_STATE_DIR")) return std::filesystem::path(*dir);
  if (auto xdg = set("XDG_STATE_HOME")) return std::filesystem::path(*xdg) / "vorn";
  if (auto home = set("HOME")) return std::filesystem::path(*home) / ".local" / "state" / "vorn";
  return std::nullopt;
}

}  // namespace vorn_service::state_dir
