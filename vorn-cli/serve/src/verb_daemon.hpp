#pragma once
// `vorn daemon serve|status|stop|autostart`: runs the daemon (serve), asks a
// running one for its status or to stop, and writes, removes or inspects the
// per-user autostart entry.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_native::daemon {

// How long `daemon stop` waits for the daemon to go.
inline constexpr std::chrono::seconds kStopWait{30};

struct ClientArguments {
  std::filesystem::path state_dir;
  bool json = false;
};

// The arguments after `daemon`; the exit status (0 on success).
int run_daemon(std::span<const std::string> args);

// `--state-dir` (required, non-empty) and `--json`, each at most once, in
// any order; nothing for anything else. Shared with `vorn doctor`.
std::optional<ClientArguments> parse_daemon_client_arguments(std::span<const std::string> args);

// Prints "vorn daemon SUB: request failed" (or its JSON object); status 1.
[[nodiscard]] int daemon_failure(std::string_view sub_verb, bool json);

// The autostart form: the action word, then `--state-dir` and `--json`.
int run_daemon_autostart(std::span<const std::string> args);

}  // namespace vorn_native::daemon
