#pragma once
// The one handle through which vorn runs the docker command-line tool (and,
// through the same code, ssh and scp to a macOS guest): a plain value that
// holds the process adapter's description of the child (program, arguments,
// extra environment and working directory beside the fixed stream, group and
// lifetime settings every engine child shares). Callers keep
// one handle and derive a fresh one per command with with_args; every run is
// a child started by the platform's process adapter, in one of four forms:
//
//   capture                        blocking, whole output at the end
//   capture_async                  the same on the blocking pool, awaited
//   stream                         live chunks to a consumer, stopped children reaped
//   capture_with_stdin_file_async  whole output, a regular file copied to stdin
//
// The handle never reads DOCKER_HOST: the docker child finds its engine from
// the environment it inherits. Names and ids that come from outside (a
// document, a registry row, a foreign object) go after "--", or are checked
// with is_docker_name, so that none is read as an option.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/process_adapter.hpp"
#include "vorn_base/unique_fd.hpp"
#include "vorn_engine/census_reads.hpp"
#include "vorn_engine/command.hpp"

namespace vorn_engine {

using hosket_api::async_engine::Async;
using hosket_api::async_engine::CancellationToken;
using EventSender = hosket_api::async_engine::Sender<EngineEvent>;
using RunResult = std::expected<CommandResult, CommandError>;

// Session options of a streamed run: chunks of at most 8 KiB, at most 64 of
// them waiting inside the session, 250 ms of pipe reading after the exit.
inline constexpr std::size_t kStreamMaxQueuedChunks = 64;
inline constexpr std::size_t kStreamMaxChunkBytes = 8192;
inline constexpr std::chrono::milliseconds kPostExitPipeRead{250};
// One turn of a streamed run: the longest wait for output before the
// deadline and the cancellation token are looked at again.
inline constexpr std::chrono::milliseconds kStreamTurn{20};
// How long a full consumer channel may stay full before the run is stopped.
inline constexpr std::chrono::seconds kConsumerPatience{60};

// Session options and copy block of the capture with a file on stdin.
inline constexpr std::size_t kStdinMaxQueuedChunks = 8;
inline constexpr std::size_t kStdinMaxChunkBytes = 65536;
inline constexpr std::size_t kStdinCopyBlock = 65536;

// Docker's object-name grammar ([a-zA-Z0-9][a-zA-Z0-9_.-]*).
bool is_docker_name(std::string_view name);

class DockerEngine {
 public:
  // program "docker", nothing else.
  static DockerEngine docker();
  // A handle for another program with a ready argument list.
  static DockerEngine from_parts(std::string program, std::vector<std::string> args);

  // A copy with the arguments appended; this handle is unchanged.
  DockerEngine with_args(std::initializer_list<std::string_view> args) const;
  DockerEngine with_args(const std::vector<std::string>& args) const;
  // The handle with one more environment pair (a repeated name appends again).
  DockerEngine env(std::string name, std::string value) &&;
  // The handle with the child's working directory set, replacing an earlier one.
  DockerEngine& current_dir(std::filesystem::path dir) &;

  // A copy of the platform spawn specification the handle holds: environment
  // inherited, own process group, stdin the null device, stdout and stderr
  // piped, bound to the spawning process, normal priority; then args, cwd,
  // env pairs in order.
  hosket_api::process_adapter::SpawnSpec spec() const { return spec_; }

  // Runs to completion on the calling thread, within the limits.
  [[nodiscard]] RunResult capture(const CommandLimits& limits) const;
  // The same run on the runtime's blocking pool, awaited. Dropping the
  // awaiting operation stops the run.
  Async<RunResult> capture_async(CommandLimits limits) const;

  // How a streamed run treats its output and its consumer.
  struct StreamMode {
    // Keep a copy of the output for the result; without it the result's
    // output is empty and `max_bytes` still counts every byte.
    bool keep_output = true;
    // Wait for room in a full consumer channel for as long as the deadline
    // and the token allow (the child then blocks on its pipe), instead of
    // stopping the run after kConsumerPatience.
    bool wait_for_consumer = false;
    // `max_bytes` bounds only the copy kept for the result: output past it
    // still streams to the consumer and is not kept, and the run goes on.
    bool bound_kept_only = false;
  };

  // Runs the command as a session and hands every output chunk to `events`
  // while keeping a bounded copy. Stops and reaps the child on cancellation,
  // deadline, byte limit, a broken-off stream or a lost or stalled consumer.
  // The sender is dropped when the run ends.
  Async<RunResult> stream(CommandLimits limits, EventSender events,
                          std::optional<CancellationToken> cancel = std::nullopt) const;
  Async<RunResult> stream(CommandLimits limits, EventSender events, std::optional<CancellationToken> cancel,
                          StreamMode mode) const;

  // Runs to completion while copying `file` (a regular file of at most
  // `max_file_bytes` bytes) into the child's stdin. The file is closed when
  // the operation ends.
  Async<RunResult> capture_with_stdin_file_async(CommandLimits limits, vorn_base::UniqueFd file,
                                                 std::uint64_t max_file_bytes,
                                                 std::optional<CancellationToken> cancel = std::nullopt) const;

  // Census reads (census_reads.hpp): blocking captures under the caller's bound.
  [[nodiscard]] ReadOutcome system_df_verbose(const CommandLimits& limits) const;
  [[nodiscard]] ReadOutcome inspect_volumes(const std::vector<std::string>& names, const CommandLimits& limits) const;
  [[nodiscard]] ReadOutcome image_ids_dangling(const CommandLimits& limits) const;
  [[nodiscard]] ReadOutcome image_ids_with_label(std::string_view key, const CommandLimits& limits) const;

  const std::string& program() const { return spec_.program; }
  const std::vector<std::string>& args() const { return spec_.args; }
  const std::vector<std::pair<std::string, std::string>>& env_pairs() const { return spec_.env_pairs; }
  // The child's working directory; none is the caller's own.
  const std::optional<std::filesystem::path>& cwd() const { return spec_.working_dir; }

  // Two handles are equal when they would start the same child.
  bool operator==(const DockerEngine& other) const;

 private:
  // The settings every engine child shares, for the program.
  static hosket_api::process_adapter::SpawnSpec child_spec(std::string program);

  hosket_api::process_adapter::SpawnSpec spec_ = child_spec({});
};

// Kills the session's child and waits for it, then records the outcome in
// the stop reason's cleanup record; always ends with that error.
Async<CommandError> reap(CommandError reason, hosket_api::process_adapter::ProcessSession session);

}  // namespace vorn_engine
