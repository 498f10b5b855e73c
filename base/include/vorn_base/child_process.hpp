#pragma once
// The handle of one spawned child, and the child together with the parent's
// ends of its pipes. Like the owned descriptor, the handle is ownership made
// a type: it reaps only its own pid and remembers the status once reaped.

#include <sys/types.h>

#include <expected>
#include <optional>

#include "vorn_base/io_error.hpp"
#include "vorn_base/unique_fd.hpp"

namespace vorn_base {

// One spawned child. After reaping the handle never signals the pid again,
// since the pid may already belong to another process. Not synchronised: one
// owner (or one lock) at a time. Destroying the handle neither signals nor
// reaps.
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

}  // namespace vorn_base
