#pragma once
// Starting one child process on Linux: the prepared command, the child-side
// step between fork and exec (process group, priority, owner-death
// supervisor), the child handle with its cached wait status, and the
// admission gate a session child passes right before it is spawned.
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

namespace velquist::platform {

// How a child's standard stream is connected.
enum class StdioMode : std::uint8_t {
  Inherit = 0,  // the child shares the parent's stream
  Piped = 1,    // a pipe whose other end the spawner holds
  Null = 2,     // the null device
};

// The range of nice values a child may be given.
inline constexpr std::int32_t kMinNice = -20;
inline constexpr std::int32_t kMaxNice = 19;

// The child-side configuration, applied in the child before the program is
// executed.
struct ChildConfig {
  std::optional<std::int32_t> priority;  // nice value
  pid_t owner_pid = 0;                   // the process the child is bound to; 0 for none
  bool create_process_group = false;     // the child leads a new process group
  bool bind_to_owner = false;            // an owner-death supervisor watches owner and child
};

// What an admission gate hands out: any object; releasing the last copy gives
// the slot back.
using SpawnPermit = std::shared_ptr<void>;

// A caller-supplied gate passed right before a session child is spawned.
class SpawnAdmitter {
 public:
  virtual ~SpawnAdmitter() = default;
  // A permit, or the reason why the spawn may not happen.
  [[nodiscard]] virtual std::expected<SpawnPermit, IoError> admit() = 0;
};

// A shared handle to an admission gate.
using SpawnAdmission = std::shared_ptr<SpawnAdmitter>;

// A fully prepared operating-system command: the one description of a child
// at this layer, for blocking processes and sessions alike. The program is
// executed directly (no shell); a name without a slash is looked up in PATH
// (the child's PATH when the command sets one, else the caller's).
struct Command {
  Command() = default;
  explicit Command(std::string program_) : program(std::move(program_)) {}

  std::string program;
  std::vector<std::string> args;  // after the program, which is also argv[0]
  std::optional<std::filesystem::path> current_dir;
  bool env_clear = false;                                // start from an empty environment
  std::vector<std::pair<std::string, std::string>> env;  // applied in order; a later pair wins
  StdioMode stdin = StdioMode::Inherit;
  StdioMode stdout = StdioMode::Inherit;
  StdioMode stderr = StdioMode::Inherit;
  ChildConfig child;
  SpawnAdmission admission;  // sessions only: passed right before the spawn; may be empty

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Replaces the admission, releasing the previous one.
  Command& spawn_admission(SpawnAdmission next) {
    admission = std::move(next);
    return *this;
  }
};

// "/bin/sh" with "-lc" and the text: the text is the script of a login shell.
// Never give it text that comes from outside.
Command shell_command(const std::string& text);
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

// The exit code of a raw wait status: the exit status when the child exited,
// the negated signal number when a signal ended it, -1 otherwise.
std::int32_t exit_code_from_status(int raw_status);

// One spawned child. The handle reaps only its own pid and remembers the
// status once reaped: after that it never signals the pid again, since the
// pid may already belong to another process. Not synchronised: one owner (or
// one lock) at a time. Destroying the handle neither signals nor reaps.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable once the child has exited (a pidfd);
  // -1 when none is held. Owned by the handle and kept open until the handle
  // is destroyed, also after reaping.
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return status_.has_value(); }

  // Non-blocking wait: the raw wait status once the child has exited, nothing
  // while it runs. Interrupted calls are retried.
  [[nodiscard]] std::expected<std::optional<int>, IoError> try_wait();
  // Blocking wait for the raw wait status.
  [[nodiscard]] std::expected<int, IoError> wait();
  // Sends the signal to the child alone; success without a signal once reaped.
  [[nodiscard]] std::expected<void, IoError> signal(int signo);
  // SIGKILL to the child alone.
  [[nodiscard]] std::expected<void, IoError> kill() { return signal(9); }
  // Sends the signal to the process group whose id is the child's pid; success
  // without a signal once reaped.
  [[nodiscard]] std::expected<void, IoError> signal_group(int signo);

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

// A spawned child and the parent's ends of its piped streams (each invalid
// when that stream is not piped): the write end of standard input, the read
// ends of standard output and standard error. All are close-on-exec and
// blocking.
struct SpawnedChild {
  ChildProcess child;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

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
