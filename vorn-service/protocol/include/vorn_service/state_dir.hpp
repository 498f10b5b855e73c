#pragma once
// Which state directory a daemon or client uses: the one given on the
// command line, else VORN_STATE_DIR, else "vorn" under XDG_STATE_HOME, else
// ".local/state/vorn" under HOME (or under "." without one). An empty
// VORN_STATE_DIR counts as unset; an empty XDG_STATE_HOME or HOME counts as
// set. This is the one rule: every verb, the MCP server, the
// Python module and the test tools ask it, so they all find one daemon.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_service {

// The registry file inside the state directory: the registry library's own
// database file name (vorn_registry::kDatabaseFileName), written out here so
// that the wire floor needs no registry; the connection handler, which
// links both, asserts that the two agree.
inline constexpr std::string_view kRegistryFileName = "registry.sqlite3";

}  // namespace vorn_service

namespace vorn_service::state_dir {

// Reads one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The state directory of a command that names none. Only computes: it
// creates, checks and opens nothing, and never fails.
[[nodiscard]] std::filesystem::path default_dir(const EnvLookup& env = process_env);

// `given` when it is there and not empty, else default_dir.
[[nodiscard]] std::filesystem::path resolve(const std::optional<std::filesystem::path>& given,
                                            const EnvLookup& env = process_env);

}  // namespace vorn_service::state_dir
