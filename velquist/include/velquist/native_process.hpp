#pragma once
// The blocking child-process object: one child, started once, whose standard
// output and standard error are read by two threads into bounded in-memory
// logs, whose exit is watched by a third, and which can be killed together
// with its process group within a bounded drain time. The three threads
// belong to the object and are joined when it goes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "velquist/process_hooks.hpp"
#include "velquist/spawn.hpp"
#include "velquist/types.hpp"
#include "vorn_base/unique_fd.hpp"

namespace velquist::platform {
// The wakers of the capture readers, held here only through a shared pointer.
struct CaptureWakers;
}  // namespace velquist::platform

namespace velquist {

// The names the object's threads carry (Linux keeps 15 bytes of a name).
inline constexpr const char* kStdoutReaderThreadName = "vq-read-stdout";
inline constexpr const char* kStderrReaderThreadName = "vq-read-stderr";
inline constexpr const char* kExitWaiterThreadName = "vq-exit-waiter";

// A point on the monotonic clock (CLOCK_MONOTONIC); every deadline of the
// runner is one.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// now + span, saturating instead of overflowing for huge spans.
Deadline deadline_after(Clock::duration span);

enum class Stream : std::uint8_t { Stdout = 0, Stderr = 1 };

// A command line run by "/bin/sh -lc".
struct ShellLine {
  std::string text;
};

// The caller's description of the child.
struct ProcessConfig {
  // A shell line or an argument vector (program first).
  std::variant<ShellLine, std::vector<std::string>> command;
  std::optional<std::filesystem::path> cwd;
  // A complete environment: when present the child gets exactly these pairs.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::int32_t> priority;  // nice value
  bool capture = false;                  // stdout and stderr are pipes read by this object
  bool separate_stderr = false;          // when false stderr is recorded as stdout
  bool create_process_group = false;     // the child leads a new group; kill signals it all
  StdioMode stdin_mode = StdioMode::Inherit;
  // Split the output into lines for the line queues and histories. A caller
  // that only reads the raw logs turns it off: every line is kept several
  // times over, which costs far more memory than the raw bytes.
  bool record_lines = true;
};

struct TaggedLine {
  Stream stream;
  std::string bytes;
  bool operator==(const TaggedLine&) const = default;
};

// Everything captured, under the capture lock.
struct QueueState {
  std::deque<std::string> stdout_unread;
  std::deque<std::string> stderr_unread;
  std::deque<TaggedLine> combined_unread;
  std::vector<std::string> stdout_history;
  std::vector<std::string> stderr_history;
  std::vector<TaggedLine> combined_history;
  std::uint64_t stdout_line_bytes = 0;
  std::uint64_t stderr_line_bytes = 0;
  std::uint64_t combined_line_bytes = 0;
  // The raw bytes of each stream in arrival order.
  std::string raw[2];
  // Set by a reader when it ends, or forced when the drain deadline passes.
  bool stream_done[2] = {true, true};
  // Set by a reader that saw end of file (not a cancellation or an error).
  bool stream_eof[2] = {false, false};
};

// The capture state shared by the process, its reader threads and its exit
// waiter.
class SharedState {
 public:
  // Empty queues, no exit code; `record_lines` keeps the line histories.
  SharedState(std::optional<std::uint64_t> output_limit, std::shared_ptr<ProcessHooks> hooks,
              bool record_lines)
      : output_limit(output_limit), hooks(std::move(hooks)), record_lines(record_lines) {}

  const std::optional<std::uint64_t> output_limit;  // caps stdout plus stderr raw bytes
  const std::shared_ptr<ProcessHooks> hooks;
  const bool record_lines;

  std::mutex lock;  // the capture lock
  QueueState queue;
  std::condition_variable changed;
  std::atomic<unsigned> active_readers{0};
  std::atomic<bool> overflow{false};
  std::atomic<bool> exited_event{false};

  // The exit code once observed.
  std::optional<std::int32_t> exit_code() const;
  // Records the code, wakes all waiters and reports the exit once.
  void record_exit(pid_t pid, std::int32_t code);
  // Reports the exit to the hooks unless someone already did.
  void report_exit_once(pid_t pid, std::int32_t code);
  // Wakes every waiter on the capture state.
  void wake_all();

 private:
  static constexpr std::int64_t kNoExitCode = INT64_MIN;
  std::atomic<std::int64_t> exit_code_{kNoExitCode};
};

// Stores a chunk in the stream's raw log within the output limit: true when
// the whole chunk was stored; false (and the overflow flag set) when the
// limit cut it or was already reached.
bool append_raw(SharedState& state, Stream stream, std::string_view chunk);

// Appends each line to the stream's unread queue and history and, tagged
// with the stream, to the combined ones; nothing once the overflow flag is set.
void emit_lines(SharedState& state, Stream stream, std::vector<std::string> lines);

// Splits a chunk into lines: bytes up to each line feed join the pending
// partial line; a carriage return right before the line feed is dropped
// (also when it ended the previous chunk); empty lines are not kept; bytes
// after the last line feed stay pending.
std::vector<std::string> split_lines(std::string& pending, std::string_view chunk);

struct ChildState {
  ChildProcess child;
  bool traced = false;
};

// The child slot, shared with the exit waiter.
struct ChildSlot {
  std::mutex lock;
  std::optional<ChildState> state;
};

// Polls the child slot every interval until the child has exited (its exit
// code) or the deadline passes (nothing); an empty slot counts as not exited.
[[nodiscard]] std::expected<std::optional<std::int32_t>, IoError> poll_mutex_until(ChildSlot& slot, Deadline deadline,
                                                                     std::chrono::nanoseconds interval);

class NativeProcess {
 public:
  // Builds the object; nothing starts. A prepared command, when given, is
  // used unchanged at start and the config's command, cwd and env are ignored.
  static std::unique_ptr<NativeProcess> new_with_options(ProcessConfig config,
                                                         std::shared_ptr<ProcessHooks> hooks,
                                                         std::optional<std::uint64_t> output_limit,
                                                         std::optional<Command> command_override);

  NativeProcess(const NativeProcess&) = delete;
  NativeProcess& operator=(const NativeProcess&) = delete;
  // Joins the object's threads. A child that still runs is killed first (as
  // kill() does), since its readers and its exit waiter end only with it.
  ~NativeProcess();

  // Starts the child; AlreadyStarted when a child was started before, Spawn
  // for every failure of the start itself.
  [[nodiscard]] std::expected<void, ProcessError> start();
  // The exit code once the exit has been observed; nothing while the child
  // runs or when it never started.
  [[nodiscard]] std::expected<std::optional<std::int32_t>, ProcessError> poll();
  // SIGKILL to the group (or the child), then up to one drain timeout for the
  // exit and the capture. NotRunning when never started.
  [[nodiscard]] std::expected<void, ProcessError> kill();

  // Copies of the raw logs; stderr is empty when it is not separate.
  std::string captured_stdout_raw() const;
  // A copy of the raw standard error log; empty when it is not separate.
  std::string captured_stderr_raw() const;
  // Moves a raw log out, leaving it empty.
  std::string take_captured_raw(Stream stream);

  // Whether every reader thread has ended by the deadline.
  bool wait_for_capture_readers_with_deadline(Deadline deadline);
  // Whether both streams were done by the deadline (true without capture);
  // when it passes, both are marked done and the waiters woken.
  bool wait_for_capture_completion_with_deadline(Deadline deadline);
  // The same, without the debug scope.
  bool wait_for_capture_completion_with_deadline_impl(Deadline deadline);
  // Wakes both readers so that they stop at once.
  void cancel_capture_io();

  // Binds the child's life to this process through the owner-death supervisor.
  void set_bounded_owner_death(bool on) { bounded_owner_death_ = on; }

  // After the child has exited: SIGKILL to its process group when output
  // capture did not end by end of file on both streams, which means that a
  // member of the group (a background grandchild) may still hold a pipe.
  void kill_group_unless_capture_reached_eof();

  // The configuration it was built with.
  const ProcessConfig& config() const { return config_; }
  // Whether its output is captured.
  bool capture() const { return config_.capture; }
  // The capture state its threads share; never null.
  const std::shared_ptr<SharedState>& shared_state() const { return shared_; }
  // Its hooks; may be null.
  const std::shared_ptr<ProcessHooks>& hooks() const { return shared_->hooks; }
  // Whether the child slot holds a child.
  bool holds_child() const;
  // The child's pid once started.
  std::optional<pid_t> pid() const;
  // Removes the write end of a piped standard input from its slot.
  vorn_base::UniqueFd take_stdin();

 private:
  NativeProcess(ProcessConfig config, std::shared_ptr<ProcessHooks> hooks,
                std::optional<std::uint64_t> output_limit, std::optional<Command> command_override);

  [[nodiscard]] std::expected<void, ProcessError> start_locked(std::unique_lock<std::mutex>& child_lock);
  [[nodiscard]] std::expected<Command, ProcessError> build_command();
  // Joins every thread this object started; each must already be ending.
  void join_threads();

  ProcessConfig config_;
  std::shared_ptr<ChildSlot> child_slot_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<platform::CaptureWakers> wakers_;
  mutable std::mutex override_lock_;
  std::optional<Command> command_override_;
  mutable std::mutex stdin_lock_;
  vorn_base::UniqueFd stdin_;
  bool bounded_owner_death_ = false;
  std::thread readers_[2];
  std::thread exit_waiter_;
};

// Waits until both stream-done flags are set (true) or the deadline passes;
// at the deadline both flags are forced and every waiter woken (false).
bool finalize_capture_completion(SharedState& state, Deadline deadline);

}  // namespace velquist
