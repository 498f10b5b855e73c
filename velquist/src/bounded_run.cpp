#include "velquist/bounded_run.hpp"

#include "velquist/env_vars.hpp"

namespace velquist {

namespace {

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
  ProcessConfig config;
  // A label only: the prepared command is passed as the override.
  config.command = std::vector<std::string>{"velquist-command-override"};
  config.priority = options.priority;
  config.capture = true;
  config.separate_stderr = true;
  config.create_process_group = true;
  config.stdin_mode = StdioMode::Null;
  config.record_lines = false;
  auto process = NativeProcess::new_with_options(std::move(config), nullptr, output_limit, std::move(command));
  process->set_bounded_owner_death(options.bounded_owner_death);
  return run_native_process_bounded(std::move(process), timeout, output_limit, std::move(options.stop));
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
