// A capture that copies an open regular file into the child's standard input
// while it collects the child's output. The file must be bounded: it is
// refused when it is not regular or already larger than the ceiling, and the
// copy stops when it grows past the ceiling while being read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "run_common.hpp"
#include "vorn_engine/docker_engine.hpp"

namespace vorn_engine {
namespace ae = hosket_api::async_engine;
namespace pa = hosket_api::process_adapter;
using vorn_base::IoError;
using vorn_base::IoErrorKind;
using vorn_base::UniqueFd;

namespace {

constexpr const char* kNotBounded = "stdin requires a bounded regular file";
constexpr const char* kGrew = "stdin file grew beyond byte ceiling";
constexpr const char* kOverflow = "stdin size overflow";

using SideResult = std::expected<CommandResult, CommandError>;
// Whether the whole file went in: a child that closed its standard input
// (a broken pipe) took only part of it; its own end then says why.
using InputResult = std::expected<bool, CommandError>;

struct Shared {
  const pa::ProcessSession& session;
  ae::Deadline deadline;
  const std::optional<CancellationToken>& cancel;
  // Set by the input side when it fails; both sides run on one strand.
  bool& input_failed;
  bool cancelled() const { return cancel && cancel->is_cancelled(); }
};

// The output side's end: the run's result or failure, or none when it
// stopped because the input side had failed (whose error then counts).
using OutputEnd = std::optional<SideResult>;

// Stops the child at once so that the input side does not go on feeding a
// child that is no longer wanted; the kill's failure is left to the reap
// that follows.
Async<void> stop_child(const pa::ProcessSession& session) { (void)co_await session.kill(); }

Async<OutputEnd> output_side(Shared s, std::uint64_t max_bytes) {
  std::string out;
  std::string err;
  std::optional<CommandError> failure;
  for (;;) {
    // A failed copy may leave a child waiting for input forever: stop
    // collecting and let the input side's error end the run.
    if (s.input_failed) co_return std::nullopt;
    if (s.cancelled()) {
      failure = CommandError::cancelled(true);
      break;
    }
    const auto left = s.deadline.remaining();
    if (left == ae::Deadline::Clock::duration::zero()) {
      failure = CommandError::deadline_exceeded(true);
      break;
    }
    auto next = ae::timeout(std::min<ae::Deadline::Clock::duration>(left, kStreamTurn), s.session.next_output());
    auto item = co_await std::move(next);
    if (!item) continue;
    if (!*item) {
      auto polled = s.session.poll();
      if (!polled) {
        failure = CommandError::io(std::move(polled.error()));
        break;
      }
      if (!*polled) {
        auto exiting = detail::await_exit_for(s.session, kStreamTurn);
        co_await std::move(exiting);
        continue;
      }
      auto status = detail::exit_status(**polled);
      if (!status) {
        failure = CommandError::io(std::move(status.error()));
        break;
      }
      co_return SideResult(CommandResult{std::move(out), std::move(err), *status});
    }
    pa::ProcessOutput& output = **item;
    if (detail::stream_ended(output)) continue;
    if (output.kind == pa::ProcessOutput::Kind::Completed) {
      failure = CommandError::incomplete(output.completion.debug(), true);
      break;
    }
    if (detail::over_limit(out.size() + err.size(), output.bytes.size(), max_bytes)) {
      failure = CommandError::output_limit_exceeded(max_bytes, true);
      break;
    }
    (output.stream == pa::SessionStream::Stdout ? out : err).append(output.bytes);
  }
  auto stopping = stop_child(s.session);
  co_await std::move(stopping);
  co_return SideResult(std::unexpected(std::move(*failure)));
}

struct Block {
  std::string bytes;
  std::optional<IoError> error;
};

Block read_block(const std::shared_ptr<UniqueFd>& file) {
  Block block;
  block.bytes.assign(kStdinCopyBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(file->get(), block.bytes.data(), block.bytes.size());
    if (n >= 0) {
      block.bytes.resize(static_cast<std::size_t>(n));
      return block;
    }
    if (errno == EINTR) continue;
    block.error = IoError::from_errno(errno);
    block.bytes.clear();
    return block;
  }
}

Async<InputResult> copy_input(Shared s, std::shared_ptr<UniqueFd> file, std::uint64_t ceiling) {
  std::uint64_t copied = 0;
  for (;;) {
    if (s.cancelled()) co_return std::unexpected(CommandError::cancelled(true));
    if (s.deadline.is_elapsed()) co_return std::unexpected(CommandError::deadline_exceeded(true));
    // The read runs on the blocking pool; the shared descriptor stays open
    // until a read that outlived its wait has finished.
    auto task = ae::launch_blocking([file] { return read_block(file); });
    auto read = ae::timeout_at(s.deadline, task.join());
    auto joined = co_await std::move(read);
    if (!joined) co_return std::unexpected(CommandError::deadline_exceeded(true));
    if (!*joined)
      co_return std::unexpected(CommandError::io(IoError::custom(IoErrorKind::Other, joined->error().text())));
    Block block = std::move(**joined);
    if (block.error) co_return std::unexpected(CommandError::io(std::move(*block.error)));
    if (block.bytes.empty()) {
      auto closed = co_await s.session.close_stdin();
      if (!closed) {
        if (closed.error().kind == IoErrorKind::BrokenPipe) co_return false;
        co_return std::unexpected(CommandError::io(std::move(closed.error())));
      }
      co_return true;
    }
    const std::uint64_t n = block.bytes.size();
    if (copied > std::numeric_limits<std::uint64_t>::max() - n)
      co_return std::unexpected(CommandError::io(IoError::custom(IoErrorKind::Other, kOverflow)));
    copied += n;
    if (copied > ceiling) co_return std::unexpected(CommandError::io(IoError::custom(IoErrorKind::InvalidData, kGrew)));
    if (s.cancelled()) co_return std::unexpected(CommandError::cancelled(true));
    if (s.deadline.is_elapsed()) co_return std::unexpected(CommandError::deadline_exceeded(true));
    auto write = ae::timeout_at(s.deadline, s.session.write_stdin(std::move(block.bytes)));
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(CommandError::deadline_exceeded(true));
    if (!*written) {
      // The child no longer reads: it ended or closed its input. What it
      // said and how it ended are the output side's to collect.
      if (written->error().kind == IoErrorKind::BrokenPipe) {
        auto closed = co_await s.session.close_stdin();
        (void)closed;
        co_return false;
      }
      co_return std::unexpected(CommandError::io(std::move(written->error())));
    }
  }
}

Async<InputResult> input_side(Shared s, std::shared_ptr<UniqueFd> file, std::uint64_t ceiling) {
  auto copy = copy_input(s, std::move(file), ceiling);
  auto copied = co_await std::move(copy);
  if (!copied) s.input_failed = true;
  co_return copied;
}

Async<RunResult> stdin_impl(pa::SpawnSpec spec, CommandLimits limits, UniqueFd file, std::uint64_t ceiling,
                            std::optional<CancellationToken> cancel) {
  auto shared_file = std::make_shared<UniqueFd>(std::move(file));
  struct stat st{};
  if (::fstat(shared_file->get(), &st) != 0) co_return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > ceiling)
    co_return std::unexpected(CommandError::io(IoError::custom(IoErrorKind::InvalidInput, kNotBounded)));
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(CommandError::cancelled());

  const auto deadline = ae::Deadline::after(limits.deadline);
  spec.stdin = pa::StdioMode::Piped;
  auto start = detail::start_session(std::move(spec), deadline, kStdinMaxQueuedChunks, kStdinMaxChunkBytes);
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  pa::ProcessSession session = std::move(*started);

  bool input_failed = false;
  const Shared shared{session, deadline, cancel, input_failed};
  // No structured binding here: g++ 12 mishandles them in coroutine frames.
  auto sides = ae::join(output_side(shared, limits.max_bytes), input_side(shared, std::move(shared_file), ceiling));
  auto both = co_await std::move(sides);
  OutputEnd& output = both.first;
  InputResult& input = both.second;
  std::optional<CommandError> failure;
  if (output && !*output) failure = std::move(output->error());
  else if (!input) failure = std::move(input.error());
  // A child that stopped reading and failed says why in its own words; one
  // that stopped reading and still succeeded took only part of the file.
  if (!failure && !*input && (**output).status == 0)
    co_return std::unexpected(CommandError::io(IoError::from_errno(EPIPE)));
  if (!failure) co_return std::move(**output);

  auto shutdown = session.adapter().shutdown_output();
  (void)co_await std::move(shutdown);
  auto reaping = reap(std::move(*failure), std::move(session));
  CommandError reaped = co_await std::move(reaping);
  co_return std::unexpected(std::move(reaped));
}

}  // namespace

Async<RunResult> DockerEngine::capture_with_stdin_file_async(CommandLimits limits, UniqueFd file,
                                                             std::uint64_t max_file_bytes,
                                                             std::optional<CancellationToken> cancel) const {
  return stdin_impl(spec(), limits, std::move(file), max_file_bytes, std::move(cancel));
}

}  // namespace vorn_engine
