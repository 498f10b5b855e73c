#pragma once
// The handle of a running session and what travels between it and the task
// that owns the child (the session actor). The actor, its output pumps and its
// standard-input worker run on the process runner's own runtime; every
// operation here may be awaited from any other runtime, also a
// single-threaded one, and from several tasks at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "velquist/process_output_shutdown.hpp"
#include "velquist/session_options.hpp"
#include "velquist/spawn.hpp"
#include "velquist/types.hpp"
#include "vorn_base/sync/channel.hpp"
#include "vorn_base/sync/latest.hpp"
#include "vorn_base/sync/oneshot.hpp"

namespace velquist {

// The value of a session's exit cell.
struct SessionExitState {
  enum class Kind : std::uint8_t { Running, Exited, Failed };
  Kind kind = Kind::Running;
  int raw_status = 0;      // Exited: the status as the operating system's wait gives it
  SessionExitError error;  // Failed: the wait itself failed

  // The child has not been reaped yet.
  static SessionExitState running() { return {}; }
  // The child exited with raw wait status `raw`.
  static SessionExitState exited(int raw) { return {Kind::Exited, raw, {}}; }
  // Waiting for the child failed with `e`.
  static SessionExitState failed(SessionExitError e) { return {Kind::Failed, 0, std::move(e)}; }
};

template <class T>
using SessionReply = vorn_base::sync::OneshotSender<std::expected<T, IoError>>;

// The commands the actor answers, each with its reply.
struct SessionKill {
  SessionReply<void> reply;
};
struct SessionTerminateGroupSoft {
  SessionReply<bool> reply;
};
struct SessionCloseStdin {
  SessionReply<void> reply;
};
struct SessionCpuTime {
  SessionReply<std::optional<std::chrono::nanoseconds>> reply;
};
using SessionCommand = std::variant<SessionKill, SessionTerminateGroupSoft, SessionCloseStdin, SessionCpuTime>;

struct SessionStdinRequest {
  std::string data;
  SessionReply<void> reply;
};

// A bare signal (the release of a session's handle).
struct SessionRelease {};

// The output half: the session's output events in order, then the end once
// every pump has ended.
class AsyncProcessSessionOutput {
 public:
  // Reads `events`; `shutdown` is the session's signal.
  AsyncProcessSessionOutput(vorn_base::sync::Receiver<AsyncProcessSessionEvent> events,
                            SessionOutputShutdown shutdown)
      : events_(std::move(events)), shutdown_(std::move(shutdown)) {}
  AsyncProcessSessionOutput(AsyncProcessSessionOutput&&) noexcept = default;
  AsyncProcessSessionOutput& operator=(AsyncProcessSessionOutput&&) noexcept = default;

  // The next event, or nothing once the stream has ended. One reader at a time.
  boost::asio::awaitable<std::optional<AsyncProcessSessionEvent>> recv() { return events_.recv(); }
  // The next event without waiting: Empty while none is queued, Disconnected
  // once the stream has ended.
  [[nodiscard]] std::expected<AsyncProcessSessionEvent, vorn_base::sync::TryRecvError> try_recv() {
    return events_.try_recv();
  }
  // The session's output-shutdown signal.
  const SessionOutputShutdown& output_shutdown() const { return shutdown_; }

 private:
  vorn_base::sync::Receiver<AsyncProcessSessionEvent> events_;
  SessionOutputShutdown shutdown_;
};

// The caller's handle on the actor. Destroying it releases the session: the
// actor closes the child's standard input and, with kill_on_release, kills a
// child that still runs.
class SessionProcess {
 public:
  // Makes the channels, starts the actor on the process runtime and waits for
  // the spawn: the handle and the output half, Spawn with the spawn's error,
  // or NotRunning when the actor vanished without answering. The child is
  // always spawned by the actor, never on the calling thread. The options
  // must have been validated.
  static boost::asio::awaitable<std::expected<std::pair<SessionProcess, AsyncProcessSessionOutput>, ProcessError>>
  start(Command spec, SessionOptions options);

  SessionProcess(SessionProcess&&) noexcept = default;
  SessionProcess& operator=(SessionProcess&&) noexcept = default;
  // Releases the session (see above); never waits.
  ~SessionProcess();

  // Queues a command (waiting for room); NotRunning when the actor is gone.
  boost::asio::awaitable<std::expected<void, ProcessError>> send(SessionCommand command) const;
  // Kills the child (alone, not its group); success without a signal once it
  // has exited.
  boost::asio::awaitable<std::expected<void, ProcessError>> kill() const;
  // Closes the child's standard input at once: a write still waiting is
  // dropped (its writer gets NotRunning). Success also when it was never
  // piped or is already closed.
  boost::asio::awaitable<std::expected<void, ProcessError>> close_stdin() const;
  // False after the exit; else the platform's group signal result.
  boost::asio::awaitable<std::expected<bool, ProcessError>> terminate_group_soft() const;
  // The child's CPU time, or nothing where the platform cannot tell.
  boost::asio::awaitable<std::expected<std::optional<std::chrono::nanoseconds>, ProcessError>> cpu_time() const;
  // Writes all bytes to the child's standard input (at most max_chunk_bytes):
  // Io with "session stdin write exceeds max_chunk_bytes" when longer,
  // NotRunning without a piped standard input or once it is closed.
  boost::asio::awaitable<std::expected<void, ProcessError>> write_stdin(std::string bytes) const;
  // The raw wait status; Io when the wait failed, NotRunning when the actor
  // ended without an exit. May be called any number of times, concurrently.
  boost::asio::awaitable<std::expected<int, ProcessError>> wait() const;

  // The exit cell's current value, without waiting.
  SessionExitState exit_state() const { return exit_.borrow(); }
  // The session's output-shutdown signal.
  const SessionOutputShutdown& output_shutdown() const { return output_shutdown_; }
  // The child's pid at spawn (it may have been reaped since).
  std::uint32_t pid() const { return pid_; }
  // The longest chunk one read delivers and one stdin write accepts.
  std::size_t max_chunk_bytes() const { return max_chunk_bytes_; }

 private:
  SessionProcess(vorn_base::sync::OneshotSender<SessionRelease> release,
                 vorn_base::sync::Sender<SessionCommand> commands,
                 vorn_base::sync::LatestReceiver<SessionExitState> exit, SessionOutputShutdown output_shutdown,
                 std::optional<vorn_base::sync::Sender<SessionStdinRequest>> stdin,
                 std::size_t max_chunk_bytes, std::uint32_t pid)
      : release_(std::move(release)),
        commands_(std::move(commands)),
        exit_(std::move(exit)),
        output_shutdown_(std::move(output_shutdown)),
        stdin_(std::move(stdin)),
        max_chunk_bytes_(max_chunk_bytes),
        pid_(pid) {}
  template <class T, class Command>
  boost::asio::awaitable<std::expected<T, ProcessError>> request() const;

  vorn_base::sync::OneshotSender<SessionRelease> release_;
  vorn_base::sync::Sender<SessionCommand> commands_;
  vorn_base::sync::LatestReceiver<SessionExitState> exit_;
  SessionOutputShutdown output_shutdown_;
  std::optional<vorn_base::sync::Sender<SessionStdinRequest>> stdin_;
  std::size_t max_chunk_bytes_ = 0;
  std::uint32_t pid_ = 0;
};

}  // namespace velquist
