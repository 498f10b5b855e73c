#pragma once
// Process sessions: a child whose output the caller reads chunk by chunk
// while it writes standard input, polls, waits for or kills it. A child bound
// to another process (ProcessLifetime::owner) is killed by an owner-watch task
// when that process exits. Included by hosket_api/process_adapter.hpp.
//
// No operation has a deadline of its own: bound them with async_engine::timeout.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/platform/process.hpp"
#include "hosket_api/platform/process_exit_watch.hpp"
#include "hosket_api/process_adapter.hpp"
#include "velquist/async_process.hpp"

namespace hosket_api::process_adapter {

using platform::process::ProcessExitStatus;
using platform::process_exit_watch::ProcessExitWatch;
using velquist::SessionStream;

// How one output stream of a session ended.
struct ProcessOutputCompletion {
  enum class Kind : std::uint8_t {
    StdoutEof = 0,
    StderrEof = 1,
    StdoutAbandoned = 2,  // given up when the read time after the exit ran out
    StderrAbandoned = 3,
    StdoutError = 4,  // reading failed; message says why
    StderrError = 5,
  };
  Kind kind = Kind::StdoutEof;
  std::string message;  // the two error kinds only

  // The variant's name, and for the error kinds the message in parentheses.
  std::string debug() const;
  bool operator==(const ProcessOutputCompletion&) const = default;
};

// One item of a session's output: bytes of one stream, or a stream's end.
struct ProcessOutput {
  enum class Kind : std::uint8_t { Chunk, Completed };
  Kind kind = Kind::Chunk;
  SessionStream stream = SessionStream::Stdout;  // Chunk
  std::string bytes;                             // Chunk
  ProcessOutputCompletion completion;            // Completed
};

// What the owner watch kills: a weak reference to a session's control half,
// which never keeps the session alive.
class OwnedChild {
 public:
  // Refers to the session of `control` without keeping it.
  explicit OwnedChild(std::weak_ptr<velquist::AsyncProcessSessionControl> control) : control_(std::move(control)) {}
  // Kills the child and awaits its exit when the session still exists; the
  // outcome is not looked at.
  async_engine::Async<void> kill() const;

 private:
  std::weak_ptr<velquist::AsyncProcessSessionControl> control_;
};

// Holds the owner watch's task for as long as the session lives; dropping the
// binding aborts the task.
class LifetimeBinding {
 public:
  // A binding without a watch task.
  LifetimeBinding() : state_(std::make_unique<State>()) {}
  // A binding that holds the watch `task`.
  explicit LifetimeBinding(async_engine::Task<void> task) : LifetimeBinding() { state_->task.emplace(std::move(task)); }
  LifetimeBinding(LifetimeBinding&&) noexcept = default;
  LifetimeBinding& operator=(LifetimeBinding&&) noexcept = default;

  // Stops the owner watch; a second release finds nothing.
  void release();
  // True while a watch task is held.
  bool armed() const;

 private:
  struct State {
    mutable std::mutex m;
    std::optional<async_engine::Task<void>> task;
  };
  std::unique_ptr<State> state_;
};

// A watch on the owner's exit for an Owner lifetime (not-found for an owner
// that does not exist); none for the others.
[[nodiscard]] std::expected<std::optional<ProcessExitWatch>, IoError> open_owner_watch(const ProcessLifetime& lifetime);

// The binding for a started session: with a watch (only an Owner lifetime
// has one), a task on the current runtime that kills the child when the
// owner exits; otherwise a binding without task. Must run inside a runtime
// when a watch is given.
LifetimeBinding bind_lifetime(const ProcessLifetime& lifetime, std::optional<ProcessExitWatch> watch,
                              OwnedChild child);

// The session's two halves: commands and the output stream (one reader at a
// time).
class ProcessSessionAdapter {
 public:
  // Shares the control half; the output half is read under its mutex.
  ProcessSessionAdapter(std::shared_ptr<velquist::AsyncProcessSessionControl> control,
                        async_engine::mutex::Mutex<velquist::AsyncProcessSessionOutput> output)
      : control_(std::move(control)), output_(std::move(output)) {}

  // Asks the session to stop delivering output and waits until its output
  // side has shut down.
  async_engine::Async<std::expected<void, IoError>> shutdown_output() const;

  // The control half; never null.
  const std::shared_ptr<velquist::AsyncProcessSessionControl>& control() const { return control_; }
  // The output half and the mutex its one reader takes.
  const async_engine::mutex::Mutex<velquist::AsyncProcessSessionOutput>& output() const { return output_; }

 private:
  std::shared_ptr<velquist::AsyncProcessSessionControl> control_;
  async_engine::mutex::Mutex<velquist::AsyncProcessSessionOutput> output_;
};

class ProcessSession {
 public:
  // A started session of child `pid`; `spawn_session` makes these.
  ProcessSession(ProcessSessionAdapter adapter, std::uint32_t pid, LifetimeBinding binding)
      : adapter_(std::move(adapter)), pid_(pid), binding_(std::move(binding)) {}
  ProcessSession(ProcessSession&&) noexcept = default;
  ProcessSession& operator=(ProcessSession&&) noexcept = default;

  // The next item, or nothing once the output stream has closed.
  async_engine::Async<std::optional<ProcessOutput>> next_output() const;
  // Without waiting: what next_output would give at once (an item, or
  // nothing once the stream has closed), or nothing at all while no item is
  // queued (or another reader holds the output).
  [[nodiscard]] std::optional<std::optional<ProcessOutput>> try_next_output() const;
  // Writes the bytes (at most the session's max_chunk_bytes) to standard input.
  async_engine::Async<std::expected<void, IoError>> write_stdin(std::string bytes) const;
  // Closes standard input at once; a write still waiting is dropped.
  async_engine::Async<std::expected<void, IoError>> close_stdin() const;
  // Without waiting: nothing while the child runs, its exit once it has exited.
  [[nodiscard]] std::expected<std::optional<ProcessExitStatus>, IoError> poll() const;
  // Waits for the exit; on success the owner watch stops.
  async_engine::Async<std::expected<void, IoError>> wait() const;
  // Kills the child (alone) and waits for its exit; on success the owner
  // watch stops.
  async_engine::Async<std::expected<void, IoError>> kill() const;

  // The child's pid at spawn.
  std::uint32_t pid() const { return pid_; }
  // The session's two halves.
  const ProcessSessionAdapter& adapter() const { return adapter_; }
  // Whether the owner watch still runs (an Owner lifetime, before an exit
  // was seen).
  bool owner_watch_armed() const { return binding_.armed(); }

 private:
  ProcessSessionAdapter adapter_;
  std::uint32_t pid_ = 0;
  // Declared last: dropped first, so the watch stops before the halves go.
  mutable LifetimeBinding binding_;
};

// The session spawn: owner watch, start with the priority fallback, lifetime
// binding (SpawnSpec::spawn_session forwards here).
async_engine::Async<std::expected<ProcessSession, IoError>> spawn_session(SpawnSpec spec, SessionOptions options);

// Ends the runtime that every session runs on, in order (see
// velquist/process_runtime.hpp): the program's main calls it once, before it
// returns. A session started afterwards fails to spawn.
void shutdown_sessions();

}  // namespace hosket_api::process_adapter

namespace hosket_api {
using process_adapter::ProcessOutput;
using process_adapter::ProcessOutputCompletion;
using process_adapter::ProcessSession;
}  // namespace hosket_api
