/*
 * Runs a child process as a session whose output is read as events, whose stdin can be written,
 * and whose life can be tied to an owner process. spawn_session opens the owner watch, starts the
 * child, splits the started session into control and output, and binds the watch to the control.
 * Output reads go through one async mutex, while writes, waits and kills use the shared control.
 * The binding's task kills the child when the owner exits, and a successful wait or kill releases
 * it.
 */
#include <fmt/format.h>

#include "hosket_api/process_adapter.hpp"
#include "velquist/process_runtime.hpp"

namespace hosket_api::process_adapter {

using velquist::AsyncProcessSessionEvent;
using Event = AsyncProcessSessionEvent;

std::string ProcessOutputCompletion::debug() const {
  switch (kind) {
    case Kind::StdoutEof: return "StdoutEof";
    case Kind::StderrEof: return "StderrEof";
    case Kind::StdoutAbandoned: return "StdoutAbandoned";
    case Kind::StderrAbandoned: return "StderrAbandoned";
    case Kind::StdoutError: return fmt::format("StdoutError({})", message);
    case Kind::StderrError: return fmt::format("StderrError({})", message);
  }
  return "StdoutEof";
}

async_engine::Async<void> OwnedChild::kill() const {
  // The reference is weak, so a waiting watch task does not keep the control alive. Once locked,
  // it holds the control through both awaits; if the control is already gone, there is nothing
  // left to kill.
  auto control = control_.lock();
  if (!control) co_return;
  (void)co_await control->kill();
  (void)co_await control->wait();
}

// May be called repeatedly: the first call takes the task out and later ones find none.
void LifetimeBinding::release() {
  if (!state_) return;
  std::optional<async_engine::Task<void>> task;
  {
    std::lock_guard lock(state_->m);
    task = std::move(state_->task);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly or armed()
    // would look at a moved-from task.
    state_->task.reset();
  }
  // The abort happens outside the lock, so whatever it sets off does not run with the mutex held.
  if (task) task->abort();
}

// A watch task that has finished, whether the owner exited or the watch failed, no longer counts
// as armed.
bool LifetimeBinding::armed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->task.has_value() && !state_->task->is_finished();
}

// For Unbound and Spawner the result is a success holding no watch, which bind_lifetime turns into
// an empty binding. An error means that an Owner was asked for but could not be watched.
std::expected<std::optional<ProcessExitWatch>, IoError> open_owner_watch(const ProcessLifetime& lifetime) {
  if (lifetime.tag != ProcessLifetime::Tag::Owner) return std::optional<ProcessExitWatch>{};
  auto watch = ProcessExitWatch::open(lifetime.pid);
  if (!watch) return std::unexpected(watch.error().into_io());
  return std::optional<ProcessExitWatch>(std::move(*watch));
}

namespace {

// Both arguments are taken by value because the task runs on after bind_lifetime has returned.
async_engine::Async<void> watch_owner(ProcessExitWatch watch, OwnedChild child) {
  auto exited = co_await watch.exited();
  // A watch that failed leaves the child alone.
  if (!exited) co_return;
  co_await child.kill();
}

}  // namespace

LifetimeBinding bind_lifetime(const ProcessLifetime& lifetime, std::optional<ProcessExitWatch> watch,
                              OwnedChild child) {
  if (lifetime.tag == ProcessLifetime::Tag::Unbound || !watch) return LifetimeBinding();
  return LifetimeBinding(async_engine::spawn(watch_owner(std::move(*watch), std::move(child))));
}

async_engine::Async<std::expected<void, IoError>> ProcessSessionAdapter::shutdown_output() const {
  // The request must come before the wait, which otherwise would have nothing to complete it from
  // here.
  control_->request_output_shutdown();
  auto done = co_await control_->output_shutdown().wait();
  if (!done) co_return std::unexpected(process_error_to_io(done.error()));
  co_return std::expected<void, IoError>{};
}

namespace {

// A Chunk carries bytes; Eof, Abandoned and Error all become Completed with a stream-specific
// completion kind, and only Error fills in the message.
ProcessOutput to_output(AsyncProcessSessionEvent event) {
  ProcessOutput out;
  const bool is_stdout = event.stream == SessionStream::Stdout;
  using C = ProcessOutputCompletion::Kind;
  switch (event.kind) {
    case Event::Kind::Chunk:
      out.kind = ProcessOutput::Kind::Chunk;
      out.stream = event.stream;
      out.bytes = std::move(event.bytes);
      return out;
    case Event::Kind::Eof: out.completion.kind = is_stdout ? C::StdoutEof : C::StderrEof; break;
    case Event::Kind::Abandoned: out.completion.kind = is_stdout ? C::StdoutAbandoned : C::StderrAbandoned; break;
    case Event::Kind::Error:
      out.completion.kind = is_stdout ? C::StdoutError : C::StderrError;
      out.completion.message = std::move(event.message);
      break;
  }
  out.kind = ProcessOutput::Kind::Completed;
  out.stream = event.stream;
  return out;
}

}  // namespace

// nullopt means that the event channel has ended. The lock is held while waiting for an event, so
// concurrent callers queue up and each event goes to one of them.
async_engine::Async<std::optional<ProcessOutput>> ProcessSession::next_output() const {
  // An uncontended lock is taken without a suspension, so an event that is
  // already queued is returned without leaving the caller's turn.
  auto held = adapter_.output().try_lock_owned();
  if (!held) {
    auto locking = adapter_.output().lock();
    held.emplace(co_await std::move(locking));
  }
  auto& guard = *held;
  auto event = co_await guard->recv();
  if (!event) co_return std::nullopt;
  co_return to_output(std::move(*event));
}

// The two optionals differ: an empty outer one means nothing can be had now, either because no
// event is queued or because another reader holds the lock. A filled outer one with an empty inner
// one means the output has ended.
std::optional<std::optional<ProcessOutput>> ProcessSession::try_next_output() const {
  auto guard = adapter_.output().try_lock_owned();
  if (!guard) return std::nullopt;
  auto event = (*guard)->try_recv();
  if (event) return std::optional<ProcessOutput>(to_output(std::move(*event)));
  if (event.error() == vorn_base::sync::TryRecvError::Disconnected) return std::optional<ProcessOutput>();
  return std::nullopt;
}

async_engine::Async<std::expected<void, IoError>> ProcessSession::write_stdin(std::string bytes) const {
  auto r = co_await adapter_.control()->write_stdin(std::move(bytes));
  if (!r) co_return std::unexpected(process_error_to_io(r.error()));
  co_return std::expected<void, IoError>{};
}

async_engine::Async<std::expected<void, IoError>> ProcessSession::close_stdin() const {
  auto r = co_await adapter_.control()->close_stdin();
  if (!r) co_return std::unexpected(process_error_to_io(r.error()));
  co_return std::expected<void, IoError>{};
}

// Reports the current state without waiting and leaves the lifetime binding as it is, unlike
// wait() and kill().
std::expected<std::optional<ProcessExitStatus>, IoError> ProcessSession::poll() const {
  auto state = adapter_.control()->exit_state();
  switch (state.kind) {
    case velquist::SessionExitState::Kind::Running: return std::optional<ProcessExitStatus>{};
    case velquist::SessionExitState::Kind::Exited:
      return std::optional<ProcessExitStatus>(ProcessExitStatus::from_raw(state.raw_status));
    case velquist::SessionExitState::Kind::Failed: return std::unexpected(state.error.into_io());
  }
  return std::optional<ProcessExitStatus>{};
}

async_engine::Async<std::expected<void, IoError>> ProcessSession::wait() const {
  auto r = co_await adapter_.control()->wait();
  if (!r) co_return std::unexpected(process_error_to_io(r.error()));
  // Released only after the exit is confirmed; an earlier release would leave a running child
  // without its owner watch.
  binding_.release();
  co_return std::expected<void, IoError>{};
}

async_engine::Async<std::expected<void, IoError>> ProcessSession::kill() const {
  auto killed = co_await adapter_.control()->kill();
  if (!killed) co_return std::unexpected(process_error_to_io(killed.error()));
  // The kill is followed by a wait, so success means that the child has ended and not merely that
  // it was signalled. If either step fails, the binding stays.
  auto waited = co_await adapter_.control()->wait();
  if (!waited) co_return std::unexpected(process_error_to_io(waited.error()));
  binding_.release();
  co_return std::expected<void, IoError>{};
}

async_engine::Async<std::expected<ProcessSession, IoError>> spawn_session(SpawnSpec spec, SessionOptions options) {
  // The watch comes first: an owner that is already gone fails the spawn
  // instead of leaving an unwatched child.
  auto watch = open_owner_watch(spec.lifetime);
  if (!watch) co_return std::unexpected(std::move(watch.error()));
  const auto fallback = priority_fallback(spec);
  auto session = builder(spec).session(options);
  auto started = co_await session.start();
  if (!started && fallback && priority_refused(started.error())) {
    // The retry needs a fresh session built from the fallback spec; started is overwritten, so a
    // second failure is the one reported.
    session = builder(*fallback).session(options);
    started = co_await session.start();
  }
  if (!started) co_return std::unexpected(process_error_to_io(started.error()));
  auto parts = std::move(session).into_parts();
  if (!parts) co_return std::unexpected(process_error_to_io(parts.error()));
  auto control = std::make_shared<velquist::AsyncProcessSessionControl>(std::move(parts->first));
  // The pid is read and the OwnedChild made while control is still valid here, because the adapter
  // then takes the pointer by move.
  const std::uint32_t pid = control->pid();
  auto binding = bind_lifetime(spec.lifetime, std::move(*watch), OwnedChild(control));
  ProcessSessionAdapter adapter(std::move(control),
                                async_engine::mutex::Mutex<velquist::AsyncProcessSessionOutput>(std::move(parts->second)));
  co_return ProcessSession(std::move(adapter), pid, std::move(binding));
}

void shutdown_sessions() { velquist::process_runtime::shutdown(); }

}  // namespace hosket_api::process_adapter
