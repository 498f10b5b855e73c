/*
 * Makes sure a daemon answers for a state directory, starting one when none does. ensure_daemon
 * finds the running executable and hands it to ensure_daemon_with, which first asks for the
 * daemon's version. An answer goes to compare; otherwise start_child launches a daemon and a loop
 * keeps asking until it answers, exits or runs out of time. Each client call is driven to its end
 * on the caller's runtime, so these functions block.
 */
#include "daemon_start.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "cli_util.hpp"
#include "entry.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/transport.hpp"

extern char** environ;

namespace vorn_native::run {

namespace {

namespace fs = std::filesystem;
namespace ae = hosket_api::async_engine;

constexpr std::string_view kLegacyHint =
    ". If this state directory belongs to the Python vorn 0.1.x CLI, stop that daemon (`vorn daemon stop` with the "
    "old CLI) and move the directory aside, or pass --state-dir; see docs/migration-ferl.md";

// Starts `daemon serve --state-dir DIR` detached: streams on the null
// device, leader of a new process group so the terminal's Ctrl-C never
// reaches it.
std::expected<pid_t, int> start_child(const fs::path& executable, const fs::path& state_dir) {
  // Owns the strings that argv points into, so it must be complete before argv is filled and must
  // outlive the spawn.
  const std::vector<std::string> args{executable.native(), "daemon", "serve", "--state-dir", state_dir.native()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setpgroup(&attr, 0);
  // The client may have SIGINT ignored or blocked; the daemon starts clean.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The group and the mask set above take effect only because their flags are named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the caller gets that value and not errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<void, std::string> compare(const fs::path& state_dir, const std::string& release) {
  // A returned text describes the mismatch and becomes the error; no text means the versions
  // agree.
  if (auto m = vorn_service::transport::daemon_version_mismatch(state_dir, kRelease, release))
    return std::unexpected(*m);
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_daemon_with(ae::Runtime& runtime, const vorn_service::client::Client& client,
                                                    const fs::path& state_dir, const fs::path& executable) {
  auto probe = runtime.block_on(client.daemon_version());
  if (!probe && probe.error().is_protocol("eof")) {
    // A daemon at its connection limit closes a connection unanswered: that
    // is a busy daemon, not a missing one, so look once more before starting
    // a second one that could only fail on the registry's writer lock.
    runtime.block_on(ae::sleep(kStartProbePause));
    probe = runtime.block_on(client.daemon_version());
  }
  // Any answer ends the work here, even one with the wrong version, so no second daemon is started
  // beside a running one.
  if (probe) return compare(state_dir, *probe);

  const auto child = start_child(executable, state_dir);
  if (!child) return std::unexpected(fmt::format("cannot start the vorn daemon: {}", vorn_base::IoError::from_errno(child.error()).text()));

  const auto started = std::chrono::steady_clock::now();
  // The cast drops the fraction of a second: if the limit were 5, an elapsed 5.9 s would still
  // allow another round and 6.0 s would not.
  while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) <=
         kStartProbeSeconds) {
    auto answer = runtime.block_on(client.daemon_version());
    if (answer) {
      if (auto c = compare(state_dir, *answer); !c) return c;
      cli::write_err(fmt::format("vorn: started the vorn daemon for {}\n", cli::display(state_dir)));
      return {};
    }
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs. Its pid means that the child has ended
    // and is now reaped, so waiting longer is pointless.
    if (::waitpid(*child, &status, WNOHANG) == *child) break;
    runtime.block_on(ae::sleep(kStartProbePause));
  }
  const std::string dir = cli::display(state_dir);
  std::string text =
      fmt::format("the vorn daemon for {0} did not start; run `vorn daemon serve --state-dir {0}` to see why", dir);
  struct stat st {};
  // The mere presence of a registry file adds the hint, which is why the hint is worded as a
  // possibility.
  if (::stat((state_dir / vorn_service::kRegistryFileName).c_str(), &st) == 0) text += kLegacyHint;
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> ensure_daemon(ae::Runtime& runtime, const vorn_service::client::Client& client,
                                               const fs::path& state_dir) {
  // Starting the program's own file, with no search through PATH, keeps client and daemon the same
  // program.
  const auto exe = cli::current_exe();
  if (!exe) return std::unexpected(std::string("cannot locate the vorn executable to start its daemon"));
  return ensure_daemon_with(runtime, client, state_dir, *exe);
}

}  // namespace vorn_native::run
