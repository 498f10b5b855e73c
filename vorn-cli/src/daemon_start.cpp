#include "daemon_start.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "cli_util.hpp"
#include "hosket_api/process_adapter.hpp"
#include "release.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/transport.hpp"

namespace vorn_native::run {

namespace {

namespace fs = std::filesystem;
namespace ae = hosket_api::async_engine;

constexpr std::string_view kLegacyHint =
    ". If this state directory belongs to the Python vorn 0.1.x CLI, stop that daemon (`vorn daemon stop` with the "
    "old CLI) and move the directory aside, or pass --state-dir; see docs/migration-ferl.md";

// Starts `daemon serve --state-dir DIR` detached: streams on the null
// device, leader of a new process group so the terminal's Ctrl-C never
// reaches it. The process adapter's child starts with an empty signal mask
// and default handlers, whatever the client had blocked or caught.
std::expected<hosket_api::ChildProcess, vorn_base::IoError> start_child(const fs::path& executable,
                                                                              const fs::path& state_dir) {
  hosket_api::SpawnSpec spec(executable.native());
  spec.arg("daemon").arg("serve").arg("--state-dir").arg(state_dir.native());
  spec.stdin = spec.stdout = spec.stderr = hosket_api::StdioMode::Null;
  spec.create_process_group = true;
  auto spawned = hosket_api::process_adapter::spawn_unattended(spec);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return std::move(spawned->child);
}

std::expected<void, std::string> compare(const fs::path& state_dir, const std::string& release) {
  if (auto m = vorn_service::transport::daemon_version_mismatch(state_dir, kRelease, release))
    return std::unexpected(*m);
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_daemon_with(ae::Runtime& runtime, const vorn_service::client::Client& client,
                                                    const fs::path& state_dir, const ExecutableLookup& locate) {
  if (auto probe = runtime.block_on(client.daemon_version())) return compare(state_dir, *probe);

  // Only a start needs the executable: a daemon that answers is used even
  // where this program's own path cannot be read.
  const auto executable = locate();
  if (!executable) return std::unexpected(std::string("cannot locate the vorn executable to start its daemon"));
  auto child = start_child(*executable, state_dir);
  if (!child) return std::unexpected(fmt::format("cannot start the vorn daemon: {}", child.error().text()));

  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) <=
         kStartProbeSeconds) {
    auto answer = runtime.block_on(client.daemon_version());
    if (answer) {
      if (auto c = compare(state_dir, *answer); !c) return c;
      cli::write_err(fmt::format("vorn: started the vorn daemon for {}\n", cli::display(state_dir)));
      return {};
    }
    // A daemon that has already ended will not answer; its status is
    // collected here, so it leaves no zombie behind. Another client's daemon
    // may still come up for the same directory.
    if (!ended_at) {
      const auto ended = child->try_wait();
      if (ended && *ended) ended_at = std::chrono::steady_clock::now();
    }
    if (ended_at && std::chrono::steady_clock::now() - *ended_at >= kLostRaceGrace) break;
    runtime.block_on(ae::sleep(kStartProbePause));
  }
  const std::string dir = cli::display(state_dir);
  std::string text =
      fmt::format("the vorn daemon for {0} did not start; run `vorn daemon serve --state-dir {0}` to see why", dir);
  struct stat st {};
  if (::stat((state_dir / vorn_service::kRegistryFileName).c_str(), &st) == 0) text += kLegacyHint;
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> ensure_daemon(ae::Runtime& runtime, const vorn_service::client::Client& client,
                                               const fs::path& state_dir) {
  return ensure_daemon_with(runtime, client, state_dir, [] { return cli::current_exe(); });
}

}  // namespace vorn_native::run
