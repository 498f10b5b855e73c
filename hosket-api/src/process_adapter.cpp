/*
 * Turns a SpawnSpec into a command and runs it under a timeout and an output limit, either on the
 * calling thread or on a blocking pool. Both ways meet in run_bounded_with_stop, which refuses
 * specs it does not support, runs once, may retry at normal priority, and maps the resulting
 * ProcessError. A stop token travels down to the run so that an abandoned awaiter can end it. The
 * priority, error and command helpers are also used by the session code.
 */
#include "hosket_api/process_adapter.hpp"

#include <stop_token>

#include <fmt/format.h>

#include "velquist/bounded_run.hpp"

namespace hosket_api::process_adapter {

namespace {

// The lifecycle kinds have no counterpart in BoundedProcessError, so they become Io errors with a
// fixed text. Spawn and Io keep their own IoError, or a default one when none was attached.
BoundedProcessError map_bounded_error(const ProcessError& e) {
  switch (e.kind) {
    case ProcessErrorKind::AlreadyStarted:
      return BoundedProcessError::io_error(
          IoError::custom(IoErrorKind::AlreadyExists, "bounded command was already started"));
    case ProcessErrorKind::NotRunning:
    case ProcessErrorKind::StdinUnavailable:
      return BoundedProcessError::io_error(
          IoError::custom(IoErrorKind::BrokenPipe, "bounded command is no longer running"));
    case ProcessErrorKind::RuntimeContext:
      return BoundedProcessError::io_error(
          IoError::custom(IoErrorKind::Other, "bounded command requires an unavailable runtime context"));
    case ProcessErrorKind::Spawn: return BoundedProcessError::spawn(e.io.value_or(IoError{}));
    case ProcessErrorKind::Io: return BoundedProcessError::io_error(e.io.value_or(IoError{}));
    case ProcessErrorKind::Timeout: return BoundedProcessError::timeout();
    case ProcessErrorKind::OutputLimitExceeded: return BoundedProcessError::output_limit_exceeded(e.limit);
  }
  return BoundedProcessError::io_error(IoError{});
}

std::expected<velquist::RunOutput, ProcessError> run_bounded_once(const SpawnSpec& spec,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::uint64_t output_limit, std::stop_token stop) {
  // The bounded run sets the streams, the group and the child-side step itself.
  velquist::Command command = to_command(spec);
  velquist::BoundedRunOptions options;
  options.priority = nice_value(spec.priority);
  // Only the Spawner lifetime is passed on here; run_bounded_with_stop has already refused Owner.
  options.bounded_owner_death = spec.lifetime.tag == ProcessLifetime::Tag::Spawner;
  options.stop = std::move(stop);
  return velquist::run_std_command_bounded_with_options(std::move(command), timeout, output_limit,
                                                        std::move(options));
}

// Raises the stop of a blocking run when the operation awaiting it goes away
// before the run has answered.
class StopWhenDropped {
 public:
  explicit StopWhenDropped(std::stop_source source) : source_(std::move(source)) {}
  StopWhenDropped(const StopWhenDropped&) = delete;
  StopWhenDropped& operator=(const StopWhenDropped&) = delete;
  // Runs when the awaiting coroutine's frame is destroyed at its suspension point as well as on a
  // normal return; disarm() makes the latter harmless.
  ~StopWhenDropped() {
    if (armed_) source_.request_stop();
  }
  void disarm() { armed_ = false; }

 private:
  std::stop_source source_;
  bool armed_ = true;
};

}  // namespace

// nullopt means that no nice value is requested, which is not the same as requesting 0.
std::optional<std::int32_t> nice_value(SpawnPriority priority) {
  switch (priority) {
    case SpawnPriority::High: return -5;
    case SpawnPriority::Normal: return std::nullopt;
    case SpawnPriority::Low: return 10;
    case SpawnPriority::Idle: return 19;
  }
  return std::nullopt;
}

std::string BoundedProcessError::text() const {
  switch (kind) {
    case Kind::Timeout: return "bounded command timed out";
    case Kind::OutputLimitExceeded: return fmt::format("bounded command output exceeded the {}-byte limit", limit);
    case Kind::Spawn:
    case Kind::Io: return io ? io->text() : std::string();
  }
  return std::string();
}

std::string BoundedProcessAsyncError::text() const {
  if (const auto* p = process()) return p->text();
  return std::get<1>(error).text();
}

// Gives the spec for the second attempt, or nothing when the caller did not ask for a fallback or
// the priority is already Normal. In both of those cases a retry would be unwanted or identical to
// the first run.
std::optional<SpawnSpec> priority_fallback(const SpawnSpec& spec) {
  if (!spec.priority_fallback || spec.priority == SpawnPriority::Normal) return std::nullopt;
  SpawnSpec copy = spec;
  copy.priority = SpawnPriority::Normal;
  return copy;
}

// The test sees only that the spawn was denied permission, not which step was denied. A denial
// with another cause therefore also leads to the retry, whose own error is then the one reported.
bool priority_refused(const ProcessError& error) {
  return error.kind == ProcessErrorKind::Spawn && error.io && error.io->kind == IoErrorKind::PermissionDenied;
}

// Spawn and Io errors pass through with their own IoError when they have one. The others get the
// nearest IoErrorKind and keep the ProcessError's text.
IoError process_error_to_io(const ProcessError& error) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (error.kind) {
    case ProcessErrorKind::Spawn:
    case ProcessErrorKind::Io: return error.io.value_or(IoError::custom(IoErrorKind::Other, error.text()));
    case ProcessErrorKind::AlreadyStarted: kind = IoErrorKind::AlreadyExists; break;
    case ProcessErrorKind::NotRunning:
    case ProcessErrorKind::StdinUnavailable: kind = IoErrorKind::BrokenPipe; break;
    case ProcessErrorKind::RuntimeContext: kind = IoErrorKind::Other; break;
    case ProcessErrorKind::Timeout: kind = IoErrorKind::TimedOut; break;
    case ProcessErrorKind::OutputLimitExceeded: kind = IoErrorKind::FileTooLarge; break;
  }
  return IoError::custom(kind, error.text());
}

std::expected<BoundedProcessOutput, BoundedProcessError> run_bounded_with_stop(SpawnSpec spec,
                                                                               std::chrono::nanoseconds timeout,
                                                                               std::uint64_t output_limit,
                                                                               std::stop_token stop) {
  // Owner and admission specs are rejected before anything is started, so a refusal has no side
  // effects.
  if (spec.lifetime.tag == ProcessLifetime::Tag::Owner)
    return std::unexpected(
        BoundedProcessError::io_error(IoError::custom(IoErrorKind::InvalidInput, kBoundedOwnerRefused)));
  if (spec.admission)
    return std::unexpected(
        BoundedProcessError::io_error(IoError::custom(IoErrorKind::InvalidInput, kBoundedAdmissionRefused)));
  // Worked out before the first run; it stays empty when no retry is allowed. A retry gets the
  // full timeout and output limit again, not what the first attempt left over.
  const auto fallback = priority_fallback(spec);
  auto result = run_bounded_once(spec, timeout, output_limit, stop);
  // A refused priority shows up as a permission-denied spawn failure; one
  // retry at normal priority, never a third attempt.
  if (!result && fallback && priority_refused(result.error()))
    result = run_bounded_once(*fallback, timeout, output_limit, stop);
  // After a retry, result holds the second attempt's outcome, and the refusal of the first is
  // gone.
  if (!result) return std::unexpected(map_bounded_error(result.error()));
  return BoundedProcessOutput{std::move(result->stdout), std::move(result->stderr), result->exit_code};
}

std::expected<BoundedProcessOutput, BoundedProcessError> run_bounded(SpawnSpec spec, std::chrono::nanoseconds timeout,
                                                                     std::uint64_t output_limit) {
  // A default-made stop token has no stop state, so this run ends by itself or by one of its
  // limits, not by a stop request.
  return run_bounded_with_stop(std::move(spec), timeout, output_limit, std::stop_token{});
}

async_engine::Async<std::expected<BoundedProcessOutput, BoundedProcessAsyncError>> run_bounded_command_async(
    SpawnSpec spec, std::chrono::nanoseconds timeout, std::uint64_t output_limit) {
  // Copies of a stop_source share one state: the guard's copy and the token captured by the worker
  // both refer to this one.
  std::stop_source source;
  // A blocking-pool task that already runs cannot be aborted: the stop flag
  // makes the run kill its group once nobody awaits it any more.
  StopWhenDropped stop_guard(source);
  // The spec is moved into the closure because the worker can outlive this coroutine's frame.
  auto task = async_engine::launch_blocking(
      [spec = std::move(spec), timeout, output_limit, token = source.get_token()]() mutable {
        return run_bounded_with_stop(std::move(spec), timeout, output_limit, token);
      });
  auto joined = co_await task.join();
  // The run has ended by now, so the guard must no longer raise the stop.
  stop_guard.disarm();
  // Two layers can fail: the outer result tells whether the task could be joined, the inner one
  // how the command fared.
  if (!joined) co_return std::unexpected(BoundedProcessAsyncError{std::move(joined.error())});
  if (!*joined) co_return std::unexpected(BoundedProcessAsyncError{std::move(joined->error())});
  co_return std::move(**joined);
}

// Copies the spec and leaves it intact, which lets a caller build another command from it or from
// its fallback. An Owner lifetime has no effect here; spawn_session enforces it with a watch.
velquist::Command to_command(const SpawnSpec& spec) {
  velquist::Command command(spec.program);
  command.args = spec.args;
  command.current_dir = spec.working_dir;
  command.env_clear = spec.env_clear;
  command.env = spec.env_pairs;
  command.stdin = spec.stdin;
  command.stdout = spec.stdout;
  command.stderr = spec.stderr;
  command.admission = spec.admission;
  velquist::configure_command(command, spec.create_process_group,
                                        spec.lifetime.tag == ProcessLifetime::Tag::Spawner, nice_value(spec.priority));
  return command;
}

// Only the child is returned, with no LifetimeBinding to watch an owner, so an Owner lifetime is
// refused instead of being dropped silently.
std::expected<velquist::SpawnedChild, IoError> spawn_unattended(const SpawnSpec& spec) {
  if (spec.lifetime.tag == ProcessLifetime::Tag::Owner)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kUnattendedOwnerRefused));
  return velquist::spawn_session_child(to_command(spec));
}

velquist::AsyncProcessBuilder builder(const SpawnSpec& spec) { return velquist::AsyncProcessBuilder(to_command(spec)); }

// Callable on an rvalue only, since the spec is moved out and must not be used afterwards.
async_engine::Async<std::expected<ProcessSession, IoError>> SpawnSpec::spawn_session(SessionOptions options) && {
  return process_adapter::spawn_session(std::move(*this), std::move(options));
}

}  // namespace hosket_api::process_adapter
