#include "velquist/bounded_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>

#include "velquist/env_vars.hpp"
#include "velquist/pid_log.hpp"
#include "velquist/platform/spawn.hpp"

namespace velquist {

namespace {

// Read buffer of the single-thread run.
constexpr size_t kInlineReadBytes = 65536;

// Milliseconds from now to the deadline for poll: -1 without one, never
// negative, rounded up so that a wake before the deadline is not a spin.
int poll_timeout_ms(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  const auto now = Clock::now();
  if (*deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A bounded run that needs no thread of its own: the calling thread waits in
// one poll on the child's pidfd, both capture pipes and, when the caller can
// stop the run, an eventfd that the stop raises. The exit, each pipe's end of
// file and the answer are all seen on this thread, so a short child costs one
// wake-up instead of a hand-off through three helper threads. It keeps the
// threaded run's guarantees: on every way out the child's group has been sent
// SIGKILL unless the child had exited, the child is reaped, and the capture
// has stopped within the drain timeout.
class InlineBoundedRun {
 public:
  InlineBoundedRun(SpawnedChild spawned, std::uint64_t output_limit)
      : child_(std::move(spawned.child)), limit_(output_limit) {
    pipes_[0] = std::move(spawned.stdout_fd);
    pipes_[1] = std::move(spawned.stderr_fd);
  }
  InlineBoundedRun(const InlineBoundedRun&) = delete;
  InlineBoundedRun& operator=(const InlineBoundedRun&) = delete;
  // Every way out that did not return the output stops the child here.
  ~InlineBoundedRun() {
    if (!exited_) kill_and_reap();
  }

  std::expected<void, IoError> prepare(const std::stop_token& stop) {
    for (auto& pipe : pipes_)
      if (auto nb = platform::set_nonblocking(pipe.get()); !nb) return std::unexpected(nb.error());
    if (stop.stop_possible()) {
      stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!stop_fd_.valid()) return std::unexpected(IoError::from_errno(errno));
      const int fd = stop_fd_.get();
      stop_wake_.emplace(stop, [fd] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
    return {};
  }

  std::expected<RunOutput, ProcessError> run(std::optional<Deadline> timeout_at, const std::stop_token& stop) {
    // Until the exit: the pipes are read as they fill, so that a child that
    // writes more than a pipe holds is never blocked by us.
    bool look = true;  // whether to ask for the exit before waiting again
    while (true) {
      if (overflow_) return std::unexpected(ProcessError::output_limit_exceeded(limit_));
      const bool late = timeout_at && Clock::now() >= *timeout_at;
      if (look || late) {
        auto r = child_.try_wait();
        if (!r) return std::unexpected(ProcessError::io_error(r.error()));
        if (*r) {
          exit_code_ = platform::exit_code_from_status(**r);
          exited_ = true;
          break;
        }
      }
      if (late) return std::unexpected(ProcessError::timeout());
      if (stop.stop_requested())
        return std::unexpected(
            ProcessError::io_error(IoError::custom(IoErrorKind::Interrupted, kBoundedRunCancelled)));
      auto waited = wait_once(timeout_at, true);
      if (!waited) return std::unexpected(ProcessError::io_error(waited.error()));
      look = child_ready_;
    }
    // After the exit: what the pipes still hold, up to end of file on both or
    // the drain timeout, whichever comes first.
    const Deadline drain = deadline_after(env_vars::kill_drain_timeout());
    while (open_pipes() > 0 && !overflow_) {
      if (Clock::now() >= drain) break;
      auto waited = wait_once(drain, false);
      if (!waited) break;
    }
    // A member of the group (a background grandchild) that kept a pipe open
    // past the drain is stopped with the rest of the group.
    if (!eof_[0] || !eof_[1])
      (void)platform::unix_signal_process_group(child_.pid(), platform::GroupSignal::Kill);
    if (overflow_) return std::unexpected(ProcessError::output_limit_exceeded(limit_));
    RunOutput out;
    out.stdout = std::move(raw_[0]);
    out.stderr = std::move(raw_[1]);
    out.exit_code = exit_code_;
    return out;
  }

 private:
  int open_pipes() const { return (pipes_[0].valid() ? 1 : 0) + (pipes_[1].valid() ? 1 : 0); }

  // One poll over whatever is still open, then every pipe that is readable
  // read until it would block.
  std::expected<void, IoError> wait_once(std::optional<Deadline> deadline, bool watch_child) {
    struct pollfd fds[4];
    int slots[4];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes_[i].valid()) continue;
      fds[n] = {pipes_[i].get(), POLLIN, 0};
      slots[n++] = i;
    }
    int timeout_ms = poll_timeout_ms(deadline);
    if (watch_child) {
      // Without a pidfd the exit is looked for every poll interval.
      if (child_.pidfd() >= 0) {
        fds[n] = {child_.pidfd(), POLLIN, 0};
        slots[n++] = 2;
      } else {
        const int interval = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kBoundedPollInterval).count());
        if (timeout_ms < 0 || timeout_ms > interval) timeout_ms = interval;
      }
      if (stop_fd_.valid()) {
        fds[n] = {stop_fd_.get(), POLLIN, 0};
        slots[n++] = 3;
      }
    }
    child_ready_ = watch_child && child_.pidfd() < 0;
    // With nothing left to watch, the poll is the wait for the next look at
    // the exit (without a pidfd), not a return that would spin.
    if (n == 0 && timeout_ms < 0) return {};
    const int r = ::poll(fds, n, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) return {};
      return std::unexpected(IoError::from_errno(errno));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (slots[k] < 2) drain_pipe(slots[k]);
      else if (slots[k] == 2) child_ready_ = true;
    }
    return {};
  }

  void drain_pipe(int i) {
    while (pipes_[i].valid()) {
      const ssize_t got = ::read(pipes_[i].get(), buf_.get(), kInlineReadBytes);
      if (got > 0) {
        store(i, static_cast<size_t>(got));
        if (overflow_) return;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of file, or a read error that ends this stream as cancelling would.
      if (got == 0) eof_[i] = true;
      pipes_[i].reset();
    }
  }

  // Keeps the chunk within the output limit over both streams; the flag is
  // set once the limit cuts a chunk or was already reached.
  void store(int i, size_t len) {
    const std::uint64_t used = raw_[0].size() + raw_[1].size();
    if (used >= limit_) {
      overflow_ = true;
      return;
    }
    const std::uint64_t room = limit_ - used;
    const size_t keep = room < len ? static_cast<size_t>(room) : len;
    raw_[i].append(buf_.get(), keep);
    if (keep < len) overflow_ = true;
  }

  // SIGKILL to the group (the child alone when that fails), then the reap:
  // within the drain timeout on the pidfd, past it by a blocking wait, since
  // a killed child that is not reaped would stay a zombie of ours.
  void kill_and_reap() {
    for (auto& pipe : pipes_) pipe.reset();
    if (!child_.signal_group(SIGKILL)) (void)child_.kill();
    const Deadline deadline = deadline_after(env_vars::kill_drain_timeout());
    while (true) {
      auto r = child_.try_wait();
      if (!r || *r) return;
      if (Clock::now() >= deadline) break;
      int wait_ms = poll_timeout_ms(deadline);
      if (child_.pidfd() < 0) {
        wait_ms = wait_ms > 10 ? 10 : wait_ms;
        ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
        continue;
      }
      struct pollfd p = {child_.pidfd(), POLLIN, 0};
      (void)::poll(&p, 1, wait_ms);
    }
    (void)child_.wait();
  }

  ChildProcess child_;
  platform::UniqueFd pipes_[2];
  platform::UniqueFd stop_fd_;
  std::optional<std::stop_callback<std::function<void()>>> stop_wake_;
  const std::uint64_t limit_;
  std::string raw_[2];
  bool eof_[2] = {false, false};
  bool overflow_ = false;
  bool exited_ = false;
  bool child_ready_ = false;
  std::int32_t exit_code_ = -1;
  std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(kInlineReadBytes);
};

std::expected<RunOutput, ProcessError> run_bounded_inline(Command command,
                                                          std::optional<std::chrono::nanoseconds> timeout,
                                                          std::uint64_t output_limit, BoundedRunOptions options) {
  // The child-side step: its own group, the priority and, when asked, the
  // owner-death binding, which the child completes before it executes.
  if (options.bounded_owner_death)
    platform::configure_process_command_for_bounded_owner_death(command, options.priority, true);
  else
    platform::configure_process_command(command, options.priority, true);
  command.stdin = StdioMode::Null;
  command.stdout = StdioMode::Piped;
  command.stderr = StdioMode::Piped;
  auto spawned = platform::spawn(command);
  if (!spawned) return std::unexpected(ProcessError::spawn(spawned.error()));
  const pid_t pid = spawned->child.pid();
  InlineBoundedRun run(std::move(*spawned), output_limit);
  // From here on the run's destructor stops and reaps the child on every
  // failure.
  if (auto logged = log_spawned_child_pid(static_cast<std::uint32_t>(pid)); !logged)
    return std::unexpected(ProcessError::spawn(logged.error()));
  if (auto prepared = run.prepare(options.stop); !prepared)
    return std::unexpected(ProcessError::spawn(prepared.error()));
  std::optional<Deadline> timeout_at;
  if (timeout) timeout_at = deadline_after(*timeout);
  return run.run(timeout_at, options.stop);
}

// Stops the child and its capture on every way out of a run that did not
// return its output.
class BoundedRunCleanup {
 public:
  explicit BoundedRunCleanup(NativeProcess& process) : process_(process) {}
  ~BoundedRunCleanup() {
    if (!armed_) return;
    process_.cancel_capture_io();
    (void)process_.poll();
    if (!process_.shared_state()->exit_code()) {
      (void)process_.kill();
    } else {
      if (!process_.wait_for_capture_completion_with_deadline(deadline_after(env_vars::kill_drain_timeout())))
        process_.cancel_capture_io();
      process_.kill_group_unless_capture_reached_eof();
    }
    (void)process_.wait_for_capture_readers_with_deadline(deadline_after(env_vars::kill_drain_timeout()));
  }
  BoundedRunCleanup(const BoundedRunCleanup&) = delete;
  BoundedRunCleanup& operator=(const BoundedRunCleanup&) = delete;
  void disarm() { armed_ = false; }

 private:
  NativeProcess& process_;
  bool armed_ = true;
};

}  // namespace

std::expected<RunOutput, ProcessError> run_std_command_bounded_with_options(
    Command command, std::optional<std::chrono::nanoseconds> timeout, std::uint64_t output_limit,
    BoundedRunOptions options) {
  if (timeout && *timeout < std::chrono::nanoseconds::zero())
    return std::unexpected(
        ProcessError::io_error(IoError::custom(IoErrorKind::InvalidInput, kNegativeTimeout)));
  return run_bounded_inline(std::move(command), timeout, output_limit, std::move(options));
}

std::expected<RunOutput, ProcessError> run_native_process_bounded(std::unique_ptr<NativeProcess> process,
                                                                  std::optional<std::chrono::nanoseconds> timeout,
                                                                  std::uint64_t output_limit,
                                                                  std::stop_token stop) {
  if (auto started = process->start(); !started) return std::unexpected(started.error());
  BoundedRunCleanup cleanup(*process);
  const Deadline start_instant = Clock::now();
  SharedState& shared = *process->shared_state();
  std::optional<Deadline> timeout_at;
  if (timeout) timeout_at = start_instant + *timeout;

  std::int32_t exit_code = -1;
  while (true) {
    if (shared.overflow.load()) return std::unexpected(ProcessError::output_limit_exceeded(output_limit));
    auto polled = process->poll();
    if (!polled) return std::unexpected(polled.error());
    if (*polled) {
      exit_code = **polled;
      break;
    }
    const Deadline now = Clock::now();
    if (timeout_at && now >= *timeout_at) return std::unexpected(ProcessError::timeout());
    if (stop.stop_requested())
      return std::unexpected(
          ProcessError::io_error(IoError::custom(IoErrorKind::Interrupted, kBoundedRunCancelled)));
    // Look again after the poll interval, or as soon as the exit waiter
    // records the exit or the output overflows.
    Deadline next = now + kBoundedPollInterval;
    if (timeout_at && *timeout_at < next) next = *timeout_at;
    std::unique_lock guard(shared.lock);
    shared.changed.wait_until(guard, next, [&] { return shared.exit_code() || shared.overflow.load(); });
  }

  if (!process->wait_for_capture_completion_with_deadline(deadline_after(env_vars::kill_drain_timeout())))
    process->cancel_capture_io();
  // A background member of the group kept a pipe open past the drain: it is
  // stopped with the rest of the group.
  process->kill_group_unless_capture_reached_eof();
  if (!process->wait_for_capture_readers_with_deadline(deadline_after(env_vars::kill_drain_timeout())))
    return std::unexpected(ProcessError::io_error(
        IoError::custom(IoErrorKind::TimedOut, "capture readers did not stop after process exit")));
  if (shared.overflow.load()) return std::unexpected(ProcessError::output_limit_exceeded(output_limit));

  RunOutput out;
  out.stdout = process->take_captured_raw(Stream::Stdout);
  out.stderr = process->take_captured_raw(Stream::Stderr);
  out.exit_code = exit_code;
  cleanup.disarm();
  return out;
}

}  // namespace velquist
