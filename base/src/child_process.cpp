/*
 * Reaps and signals one child around a cached wait status. The first waitpid that reaps it stores
 * the raw status in status_; after that both waits answer from it and both signal calls succeed
 * without sending.
 */
#include "vorn_base/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "vorn_base/pidfd.hpp"

namespace vorn_base {

std::expected<std::optional<int>, IoError> ChildProcess::try_wait() {
  if (status_) return status_;
  // A pid of 0 or below would make waitpid wait for other children.
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    // With WNOHANG, 0 means the child still runs: an empty optional, not an error.
    if (r == 0) return std::optional<int>{};
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<int, IoError> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = status;
      return status;
    }
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> ChildProcess::signal(int signo) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (status_) return {};
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ESRCH));
  int r = pidfd_.valid() ? pidfd_send_signal(pidfd_.get(), signo) : ::kill(pid_, signo);
  if (r != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> ChildProcess::signal_group(int signo) {
  if (status_) return {};
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ESRCH));
  if (::killpg(pid_, signo) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace vorn_base
