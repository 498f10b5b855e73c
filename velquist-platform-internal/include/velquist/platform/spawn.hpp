#pragma once
// Starting one child process on Linux from a prepared command: the child-side
// step between fork and exec (process group, priority, owner-death
// supervisor), the spawn itself, and the admission a session child passes
// right before it is spawned.
//
// Every descriptor this layer creates is close-on-exec, and a child keeps only
// its three standard streams: nothing else of the parent leaks into it. In the
// child SIGPIPE and every caught signal are back at their defaults and the
// signal mask is empty, whatever the parent had.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velquist/platform/io_error.hpp"
#include "velquist/platform/unique_fd.hpp"
#include "vorn_base/child_process.hpp"
#include "vorn_base/command.hpp"

namespace velquist::platform {

// The prepared command and its parts, and the spawned child's handle, are
// plain vocabulary that the layers above share; they are defined in vorn_base.
using vorn_base::ChildConfig;
using vorn_base::ChildProcess;
using vorn_base::Command;
using vorn_base::SpawnAdmission;
using vorn_base::SpawnAdmitter;
using vorn_base::SpawnedChild;
using vorn_base::SpawnPermit;
using vorn_base::StdioMode;

// The range of nice values a child may be given.
inline constexpr std::int32_t kMinNice = -20;
inline constexpr std::int32_t kMaxNice = 19;

// "/bin/sh" with "-lc" and the text: the text is the script of a login shell.
// Never give it text that comes from outside.
Command shell_command(const std::string& text);
// `shell_command` under a second name: the same command, the same warning.
inline Command compat_shell_command(const std::string& text) { return shell_command(text); }

// Installs the child-side step for a priority and a new process group.
void configure_process_command(Command& command, std::optional<std::int32_t> priority,
                               bool create_process_group);
// As above, and always binds the child to the calling process through the
// owner-death supervisor.
void configure_process_command_for_bounded_owner_death(Command& command,
                                                       std::optional<std::int32_t> priority,
                                                       bool create_process_group);
// The session form: process group, owner binding (to the calling process) and
// priority.
void configure_command(Command& command, bool create_process_group, bool bind_to_owner,
                       std::optional<std::int32_t> priority);

// The pid of the process that watches the children bound to `owner` (one per
// owner, started with the first such child and ending with the owner), or 0
// when none runs now.
pid_t owner_death_supervisor_pid(pid_t owner);

// The exit code of a raw wait status: the exit status when the child exited,
// the negated signal number when a signal ended it, -1 otherwise.
std::int32_t exit_code_from_status(int raw_status);

// Starts the command. A failure of the child-side step or of the exec (a
// missing program, a bad working directory, a refused priority, an owner that
// no longer exists) is returned as that operating-system error, and no child
// is left behind. A nice value outside kMinNice..kMaxNice, or a zero byte in
// the program, an argument, the directory or the environment, is refused with
// kind invalid-input before anything starts.
[[nodiscard]] std::expected<SpawnedChild, IoError> spawn(const Command& command);

// Spawns a session child: passes the command's admission (when it has one)
// and holds its permit only across the spawn itself.
[[nodiscard]] std::expected<SpawnedChild, IoError> spawn_session_child(const Command& command);

// Signals for a process group.
enum class GroupSignal : std::uint8_t {
  Interrupt = 0,  // SIGINT
  Terminate = 1,  // SIGTERM
  Kill = 2,       // SIGKILL
};

// killpg on the group; the operating-system error when it fails (ESRCH for a
// group that no longer exists).
[[nodiscard]] std::expected<void, IoError> unix_signal_process_group(std::int32_t pgid, GroupSignal signal);

// Sets O_NONBLOCK on the descriptor.
[[nodiscard]] std::expected<void, IoError> set_nonblocking(int fd);

// The calling thread's current errno.
int last_errno();

}  // namespace velquist::platform
