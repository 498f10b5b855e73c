#pragma once
// The state directory a command uses when the user names none. Every verb
// of the command line, the MCP server and the Python module ask this one
// function, so they all find the same daemon.

#include <filesystem>

namespace vorn_service::mcp {

// The first that applies: `VORN_STATE_DIR` unchanged (its raw bytes), else
// `XDG_STATE_HOME` joined with "vorn", else the home directory (`HOME`, or
// "." without one) joined with ".local/state/vorn"; an empty VORN_STATE_DIR
// counts as unset, an empty XDG_STATE_HOME or HOME as set. The rule itself is vorn_service::state_dir::default_dir.
// Only computes: creates, checks and opens nothing, and never fails.
[[nodiscard]] std::filesystem::path default_state_dir();

}  // namespace vorn_service::mcp
