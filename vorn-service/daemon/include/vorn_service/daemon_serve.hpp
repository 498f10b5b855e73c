#pragma once
// `vorn daemon serve --state-dir STATE_DIR [capacity flags]`: the daemon
// process itself. Builds a multi-thread runtime with one worker thread and a
// blocking pool, the Service with the program's release and, when capacity
// flags are given, its capacity, and blocks in Service::serve.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn_service {

namespace dispatch {
class CiPort;
}  // namespace dispatch

// The worker threads of the daemon's runtime.
inline constexpr std::size_t kDaemonWorkerThreads = 1;

struct DaemonServeOptions {
  std::filesystem::path state_dir;
  // (capacity key, value) in the order the flags were given.
  std::vector<std::pair<std::string, std::string>> capacity;
  bool operator==(const DaemonServeOptions&) const = default;
};

// The options after "serve": `--state-dir` (required, non-empty) and the six
// capacity flags, each once with a value. None for any other command line
// (the caller prints the usage text and exits with status 2).
std::optional<DaemonServeOptions> parse_daemon_serve_arguments(std::span<const std::string> args);

// Runs the daemon and returns the exit status: 0 after a shutdown request
// or a SIGTERM, which starts the same shutdown ("daemon stopped" on standard
// output), 1 when the service fails, 2 for a
// refused capacity value ("vorn daemon serve: {}" on standard error) and for
// a command line that parse_daemon_serve_arguments refuses (nothing printed).
// `ci`, when given, is the CI port the program fills in.
int run_daemon_serve(std::span<const std::string> args_after_serve, std::shared_ptr<dispatch::CiPort> ci = nullptr);

}  // namespace vorn_service
