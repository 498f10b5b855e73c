#include "hosket_api/platform/process_exit_watch.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "velquist/process_table.hpp"

namespace hosket_api::platform::process_exit_watch {

namespace asio = boost::asio;
using process::ProcessExitStatus;
using process::ProcessInspectErrorKind;
using vorn_base::IoError;
using vorn_base::IoErrorKind;

namespace {

// The exit of a child of ours, read without reaping it (its real reaper still
// gets the status): 1 with the raw wait status once it has exited, 0 while it
// runs, -errno on failure (-ECHILD for a process that is not our child).
int peek_child_status(int pidfd, int* raw) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -errno;
  if (info.si_pid == 0) return 0;
  switch (info.si_code) {
    case CLD_EXITED: *raw = (info.si_status & 0xFF) << 8; return 1;
    case CLD_KILLED: *raw = info.si_status & 0x7F; return 1;
    case CLD_DUMPED: *raw = (info.si_status & 0x7F) | 0x80; return 1;
    default: return 0;
  }
}

}  // namespace

std::expected<ProcessExitWatch, ProcessInspectError> ProcessExitWatch::open(pid_t pid) {
  if (pid <= 0)
    return std::unexpected(ProcessInspectError{
        ProcessInspectErrorKind::InvalidPid, IoError::custom(IoErrorKind::InvalidInput, "process id must be positive")});
  vorn_base::UniqueFd fd(velquist::pidfd_open(pid));
  if (!fd) {
    const int err = errno;
    return std::unexpected(ProcessInspectError{
        err == ESRCH ? ProcessInspectErrorKind::NotFound : ProcessInspectErrorKind::Host, IoError::from_errno(err)});
  }
  // pidfd_open gives close-on-exec descriptors; the status is ours to read
  // only for a child.
  int raw = 0;
  const bool child = peek_child_status(fd.get(), &raw) >= 0;
  return ProcessExitWatch(pid, std::move(fd), child);
}

ProcessExitObservation ProcessExitWatch::observe_now() const {
  if (status_reported_) {
    int raw = 0;
    if (peek_child_status(fd_.get(), &raw) == 1)
      return ProcessExitObservation::reported(ProcessExitStatus::from_raw(raw));
  }
  return ProcessExitObservation::unreported();
}

async_engine::Async<std::expected<ProcessExitObservation, IoError>> ProcessExitWatch::exited() {
  if (auto seen = latched()) co_return *seen;
  // The runtime owns a copy of the descriptor, so that unwinding never
  // closes the watch's own.
  int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::unexpected(IoError::from_errno(errno));
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor desc(ex, copy);
  auto [ec] = co_await desc.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task is being cancelled
  if (ec) {
    if (auto seen = latched()) co_return *seen;
    co_return std::unexpected(IoError{vorn_base::io_error_kind_from_errno(ec.value()), ec.value(),
                                      ec.message()});
  }
  // A process descriptor turns readable exactly when the process has exited.
  auto seen = observe_now();
  latch(seen);
  boost::system::error_code ignored;
  desc.close(ignored);
  co_return seen;
}

void ProcessExitWatch::latch(ProcessExitObservation observation) {
  {
    std::lock_guard lock(latch_->m);
    latch_->observation = observation;
  }
  latch_->latched.store(true, std::memory_order_release);
}

std::optional<ProcessExitObservation> ProcessExitWatch::latched() const {
  if (!latch_->latched.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(latch_->m);
  return latch_->observation;
}

}  // namespace hosket_api::platform::process_exit_watch
