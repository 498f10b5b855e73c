#include "vorn_service/state_dir.hpp"

#include <cstdlib>

namespace vorn_service::state_dir {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path default_dir(const EnvLookup& env) {
  // An empty VORN_STATE_DIR is a variable left blank, not a directory: an
  // empty state path names no daemon at all. XDG_STATE_HOME and HOME count
  // as soon as they are set, empty or not, as every XDG-aware tool reads them.
  auto dir = env("VORN_STATE_DIR");
  if (dir && !dir->empty()) return std::filesystem::path(*dir);
  if (auto xdg = env("XDG_STATE_HOME")) return std::filesystem::path(*xdg) / "vorn";
  const std::filesystem::path home = env("HOME").value_or(".");
  return home / ".local" / "state" / "vorn";
}

std::filesystem::path resolve(const std::optional<std::filesystem::path>& given, const EnvLookup& env) {
  if (given && !given->empty()) return *given;
  return default_dir(env);
}

}  // namespace vorn_service::state_dir
