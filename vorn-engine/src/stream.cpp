// Streamed runs: a session whose chunks go to a live consumer while a bounded
// copy is kept, and the reaping of a child that had to be stopped.
#include <fmt/format.h>

#include <algorithm>

#include "run_common.hpp"
#include "vorn_engine/docker_engine.hpp"

namespace vorn_engine {
namespace ae = hosket_api::async_engine;
namespace pa = hosket_api::process_adapter;

// Takes the session over, so a caller must not touch it afterwards. The reason stays the subject
// of the error; a failed kill or wait is only handed to with_cleanup beside it.
Async<CommandError> reap(CommandError reason, pa::ProcessSession session) {
  std::optional<std::string> failure;
  // kill() waits for the exit as well; the second wait finds the child gone
  // and releases its lifetime binding.
  auto killed = co_await session.kill();
  if (!killed) {
    failure = killed.error().text();
  } else {
    auto waited = co_await session.wait();
    if (!waited) failure = waited.error().text();
  }
  co_return with_cleanup(std::move(reason), std::move(failure));
}

namespace detail {

bool over_limit(std::uint64_t held, std::uint64_t chunk, std::uint64_t max_bytes) {
  // Subtracts because held + chunk could wrap, and the first test keeps the subtraction from going
  // below zero. With a limit of 10 and a chunk of 4, held 6 still fits and held 7 is over.
  return chunk > max_bytes || held > max_bytes - chunk;
}

bool stream_ended(const pa::ProcessOutput& output) {
  if (output.kind != pa::ProcessOutput::Kind::Completed) return false;
  const auto k = output.completion.kind;
  // Other completion kinds give false, and stream_impl then stops the run as incomplete.
  return k == pa::ProcessOutputCompletion::Kind::StdoutEof || k == pa::ProcessOutputCompletion::Kind::StderrEof;
}

std::expected<std::int32_t, vorn_base::IoError> exit_status(const pa::ProcessExitStatus& status) {
  if (status.code) return *status.code;
  // A child ended by signal 9 gives -9, so it can be neither a success nor an ordinary exit code.
  if (status.signal) return -*status.signal;
  // Reporting an exit state without code or signal as status 0 would turn
  // an unknown end into a success.
  return std::unexpected(vorn_base::IoError::custom(vorn_base::IoErrorKind::Other, "child exit state unknown"));
}

Async<std::expected<pa::ProcessSession, CommandError>> start_session(pa::SpawnSpec spec, ae::Deadline deadline,
                                                                    std::size_t max_queued_chunks,
                                                                    std::size_t max_chunk_bytes) {
  pa::SessionOptions options;
  options.max_queued_chunks = max_queued_chunks;
  options.max_chunk_bytes = max_chunk_bytes;
  options.post_exit_read_timeout = kPostExitPipeRead;
  // Covers the paths that drop the session without reaping it, such as a failed poll in
  // stream_impl.
  options.kill_on_release = true;
  auto start = ae::timeout_at(deadline, std::move(spec).spawn_session(options));
  auto started = co_await std::move(start);
  // The outer layer is the timeout, the inner one the spawn's own result. No session came back in
  // either case, so the errors lack the true argument that later stops pass.
  if (!started) co_return std::unexpected(CommandError::deadline_exceeded());
  if (!*started) co_return std::unexpected(CommandError::spawn(std::move(started->error())));
  co_return std::move(**started);
}

Async<void> await_exit_for(const pa::ProcessSession& session, ae::Deadline::Clock::duration turn) {
  auto waiting = ae::timeout(turn, session.wait());
  auto waited = co_await std::move(waiting);
  // An empty result means the turn ran out, and a good inner value means the child exited. Only a
  // failed wait can return early with nothing gained, so only that case sleeps.
  if (waited && !*waited) {
    auto pause = ae::sleep(turn);
    co_await std::move(pause);
  }
}

}  // namespace detail

namespace {

// TooSlow comes up only when the run does not wait for its consumer, Cancelled and TimedOut only
// when it does.
enum class Delivery { Sent, Closed, TooSlow, Cancelled, TimedOut };

// Offers the event once without waiting. If the queue is full, it tries again with a timed send: a
// single time within kConsumerPatience, or turn after turn until the event is taken, the consumer
// is gone, the token is cancelled or the deadline has passed.
Async<Delivery> deliver(const EventSender& events, EngineEvent event, ae::Deadline deadline,
                        const std::optional<CancellationToken>& cancel, bool wait_for_consumer) {
  auto queued = events.try_send(std::move(event));
  if (queued) co_return Delivery::Sent;
  if (queued.error().kind == ae::TrySendError<EngineEvent>::Kind::Closed) co_return Delivery::Closed;
  // A refused event comes back inside the error. It has to be taken out here and again at the end
  // of each turn, or the next send would pass on a moved-from event.
  EngineEvent pending = std::move(queued.error().value);
  for (;;) {
    // A waiting run still looks at its deadline and token every turn.
    const auto patience = std::min<ae::Deadline::Clock::duration>(
        deadline.remaining(), wait_for_consumer ? ae::Deadline::Clock::duration(kStreamTurn) : kConsumerPatience);
    auto op = ae::send_until(events, std::move(pending), ae::Deadline::after(patience));
    auto sent = co_await std::move(op);
    if (sent) co_return Delivery::Sent;
    if (sent.error().kind == ae::SendTimeoutError<EngineEvent>::Kind::Closed) co_return Delivery::Closed;
    // Since the patience is cut to the time left, a run that does not wait reports TooSlow even
    // when it was the deadline that ended the send.
    if (!wait_for_consumer) co_return Delivery::TooSlow;
    if (cancel && cancel->is_cancelled()) co_return Delivery::Cancelled;
    if (deadline.is_elapsed()) co_return Delivery::TimedOut;
    pending = std::move(sent.error().value);
  }
}

// Each pass checks the token and the deadline, then handles at most one output item. The run
// succeeds only after the output has ended and poll reports an exit; every reason put in stop
// leads to the one reap at the end of the loop.
Async<RunResult> stream_impl(pa::SpawnSpec spec, CommandLimits limits, EventSender events,
                             std::optional<CancellationToken> cancel, DockerEngine::StreamMode mode) {
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(CommandError::cancelled());
  const auto deadline = ae::Deadline::after(limits.deadline);

  auto start = detail::start_session(std::move(spec), deadline, kStreamMaxQueuedChunks, kStreamMaxChunkBytes);
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  pa::ProcessSession session = std::move(*started);

  std::string out;
  std::string err;
  std::uint64_t seen = 0;  // bytes of both streams, kept or not
  for (;;) {
    std::optional<CommandError> stop;
    if (cancel && cancel->is_cancelled()) {
      stop = CommandError::cancelled(true);
    } else if (deadline.is_elapsed()) {
      stop = CommandError::deadline_exceeded(true);
    } else {
      // An item already queued is taken at once; only an empty session
      // makes the turn wait (and arm its timer).
      std::optional<std::optional<pa::ProcessOutput>> item = session.try_next_output();
      if (!item) {
        auto next = ae::timeout(kStreamTurn, session.next_output());
        auto waited = co_await std::move(next);
        // Nothing arrived in this turn; going round again rechecks the token and the deadline.
        if (!waited) continue;
        item = std::move(*waited);
      }
      // An empty inner value means the output is over, unlike an empty outer one, which means
      // nothing is queued yet. What remains is the child's exit, which may come later than the end
      // of its output.
      if (!*item) {
        auto polled = session.poll();
        if (!polled) co_return std::unexpected(CommandError::io(std::move(polled.error())));
        if (!*polled) {
          auto exiting = detail::await_exit_for(session, kStreamTurn);
          co_await std::move(exiting);
          continue;
        }
        auto status = detail::exit_status(**polled);
        if (!status) co_return std::unexpected(CommandError::io(std::move(status.error())));
        co_return CommandResult{std::move(out), std::move(err), *status};
      }
      pa::ProcessOutput& output = **item;
      if (detail::stream_ended(output)) continue;
      if (output.kind == pa::ProcessOutput::Kind::Completed) {
        stop = CommandError::incomplete(output.completion.debug(), true);
      } else if (!mode.bound_kept_only && detail::over_limit(seen, output.bytes.size(), limits.max_bytes)) {
        // The chunk that would pass the bound is dropped whole, neither kept nor delivered.
        stop = CommandError::output_limit_exceeded(limits.max_bytes, true);
      } else {
        const bool is_stdout = output.stream == pa::SessionStream::Stdout;
        if (mode.keep_output) {
          // Under a kept-only bound the copy stops where the bound is reached.
          const std::uint64_t room = seen >= limits.max_bytes ? 0 : limits.max_bytes - seen;
          // With a limit of 10, 8 bytes seen and a chunk of 5, the room is 2, so 2 bytes are kept;
          // seen then becomes 13 and later chunks keep nothing, though they are still delivered.
          // Without the kept-only bound the limit test above has already made sure that the whole
          // chunk fits.
          const std::size_t kept = mode.bound_kept_only ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                              room, output.bytes.size()))
                                                        : output.bytes.size();
          (is_stdout ? out : err).append(output.bytes, 0, kept);
        }
        // Must come before the bytes are moved into the event, after which their size can no
        // longer be relied on.
        seen += output.bytes.size();
        EngineEvent event{is_stdout ? OutputStream::Stdout : OutputStream::Stderr, std::move(output.bytes)};
        auto delivery = deliver(events, std::move(event), deadline, cancel, mode.wait_for_consumer);
        const Delivery d = co_await std::move(delivery);
        // Sent matches none of these tests, so stop stays empty and the loop goes on.
        if (d == Delivery::Closed) stop = CommandError::consumer_closed(true);
        if (d == Delivery::TooSlow) stop = CommandError::consumer_too_slow(true);
        if (d == Delivery::Cancelled) stop = CommandError::cancelled(true);
        if (d == Delivery::TimedOut) stop = CommandError::deadline_exceeded(true);
      }
    }
    if (stop) {
      // The session is moved away here, so this branch has to return; another pass would use a
      // moved-from session.
      auto reaping = reap(std::move(*stop), std::move(session));
      CommandError reaped = co_await std::move(reaping);
      co_return std::unexpected(std::move(reaped));
    }
  }
}

}  // namespace

Async<RunResult> DockerEngine::stream(CommandLimits limits, EventSender events,
                                      std::optional<CancellationToken> cancel) const {
  return stream_impl(spec(), limits, std::move(events), std::move(cancel), StreamMode{});
}

Async<RunResult> DockerEngine::stream(CommandLimits limits, EventSender events, std::optional<CancellationToken> cancel,
                                      StreamMode mode) const {
  // The coroutine takes its arguments by value, so they live in its own frame and outlast this
  // call.
  return stream_impl(spec(), limits, std::move(events), std::move(cancel), mode);
}

}  // namespace vorn_engine
