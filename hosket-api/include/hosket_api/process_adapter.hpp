#pragma once
// The one way the rest of vorn starts child processes. A caller describes the
// child in a SpawnSpec and takes one of three roads: a bounded run (the child
// runs to completion within a timeout and an output cap, and all its output
// comes back at once), a session (process_adapter/session.hpp), whose
// output streams while the caller feeds standard input, polls, waits or
// kills, or an unattended child, started with the streams its `SpawnSpec` names and
// left to the caller's handle. No shell is involved: the program is executed
// directly.
//
//   auto out = process_adapter::run_bounded(
//       SpawnSpec("docker").arg("version"), std::chrono::seconds(5), 1 << 20);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "velquist/async_process.hpp"
#include "velquist/spawn.hpp"
#include "velquist/types.hpp"
#include "vorn_base/io_error.hpp"
#include "vorn_base/unique_fd.hpp"

namespace hosket_api::process_adapter {

using vorn_base::IoError;
using vorn_base::IoErrorKind;
using vorn_base::UniqueFd;
using velquist::ProcessError;
using velquist::ProcessErrorKind;
using velquist::SessionOptions;
// The stream mode of a child, the admission gate a session child passes, and
// the handle of an unattended child with the parent's ends of its pipes: the
// process runner's own, under this layer's names.
using velquist::ChildProcess;
using velquist::SpawnAdmission;
using velquist::SpawnAdmitter;
using velquist::SpawnedChild;
using velquist::SpawnPermit;
using velquist::StdioMode;

// To whose lifetime a child is bound.
struct ProcessLifetime {
  enum class Tag : std::uint32_t {
    Spawner = 0,  // dies with the spawning process (the runner's owner-death supervisor)
    Owner = 1,    // killed when process `pid` exits (sessions only)
    Unbound = 2,  // outlives its spawner
  };
  Tag tag = Tag::Unbound;
  std::int32_t pid = 0;  // Owner only

  // Bound to the spawning process.
  static ProcessLifetime spawner() { return {Tag::Spawner, 0}; }
  // Bound to process `owner_pid`.
  static ProcessLifetime owner(std::int32_t owner_pid) { return {Tag::Owner, owner_pid}; }
  // Bound to nothing.
  static ProcessLifetime unbound() { return {Tag::Unbound, 0}; }
  bool operator==(const ProcessLifetime&) const = default;
};

// Scheduling priority, applied in the child before the program runs.
enum class SpawnPriority : std::uint8_t { High = 0, Normal = 1, Low = 2, Idle = 3 };

// The nice value of a priority: -5, none (inherited), 10, 19.
std::optional<std::int32_t> nice_value(SpawnPriority priority);

class ProcessSession;

// The description of one child. Plain value; builder steps work on an lvalue
// (returning it) and on a temporary (returning the moved spec).
struct SpawnSpec {
  // `program` with no arguments and every field at its default below.
  explicit SpawnSpec(std::string program_) : program(std::move(program_)) {}

  std::string program;  // a name without a slash is found through PATH
  std::vector<std::string> args;
  // Added to the child's environment in order; a later pair for the same
  // name wins when applied (pairs are never merged here).
  std::vector<std::pair<std::string, std::string>> env_pairs;
  std::optional<std::filesystem::path> working_dir;  // none: the caller's
  ProcessLifetime lifetime = ProcessLifetime::unbound();
  SpawnAdmission admission;  // sessions only; empty for none
  bool env_clear = false;
  bool create_process_group = false;  // not for bounded runs: those always have their own group
  bool priority_fallback = false;     // a refused priority is retried once at Normal
  StdioMode stdin = StdioMode::Inherit;   // not for bounded runs
  StdioMode stdout = StdioMode::Inherit;  // not for bounded runs
  StdioMode stderr = StdioMode::Inherit;  // not for bounded runs
  SpawnPriority priority = SpawnPriority::Normal;

  // Appends one argument.
  SpawnSpec& arg(std::string value) & {
    args.push_back(std::move(value));
    return *this;
  }
  SpawnSpec arg(std::string value) && {
    args.push_back(std::move(value));
    return std::move(*this);
  }
  // Appends one environment pair.
  SpawnSpec& env(std::string name, std::string value) & {
    env_pairs.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  SpawnSpec env(std::string name, std::string value) && {
    env_pairs.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  // Sets the child's working directory.
  SpawnSpec& current_dir(std::filesystem::path dir) & {
    working_dir = std::move(dir);
    return *this;
  }
  SpawnSpec current_dir(std::filesystem::path dir) && {
    working_dir = std::move(dir);
    return std::move(*this);
  }

  // Starts the child as a session (process_adapter/session.hpp).
  async_engine::Async<std::expected<ProcessSession, IoError>> spawn_session(SessionOptions options) &&;
};

// The output of a finished bounded run.
struct BoundedProcessOutput {
  std::string stdout;
  std::string stderr;
  std::int32_t exit_code = -1;  // exit status, negated signal number, or -1
  bool operator==(const BoundedProcessOutput&) const = default;
};

// Why a bounded run gave no output.
struct [[nodiscard]] BoundedProcessError {
  enum class Kind : std::uint8_t { Timeout = 0, OutputLimitExceeded = 1, Spawn = 2, Io = 3 };
  Kind kind = Kind::Io;
  std::uint64_t limit = 0;    // OutputLimitExceeded
  std::optional<IoError> io;  // Spawn and Io

  // The run's time ran out (its group was killed).
  [[nodiscard]] static BoundedProcessError timeout() { return {Kind::Timeout, 0, {}}; }
  // The outputs together grew beyond `l` bytes (its group was killed).
  [[nodiscard]] static BoundedProcessError output_limit_exceeded(std::uint64_t l) { return {Kind::OutputLimitExceeded, l, {}}; }
  // The child could not be started.
  [[nodiscard]] static BoundedProcessError spawn(IoError e) { return {Kind::Spawn, 0, std::move(e)}; }
  // Reading or waiting failed.
  [[nodiscard]] static BoundedProcessError io_error(IoError e) { return {Kind::Io, 0, std::move(e)}; }

  // "bounded command timed out", "bounded command output exceeded the
  // N-byte limit", or the I/O error's own text.
  std::string text() const;
  bool operator==(const BoundedProcessError&) const = default;
};

// Why run_bounded_command_async gave no output: the run's own error, or the
// failure of the blocking task that carried it.
struct [[nodiscard]] BoundedProcessAsyncError {
  std::variant<BoundedProcessError, async_engine::TaskError> error;

  // Whether it is the run's own error.
  bool is_process() const { return error.index() == 0; }
  // The run's own error, or null.
  const BoundedProcessError* process() const { return std::get_if<0>(&error); }
  // The carrying task's failure, or null.
  const async_engine::TaskError* join() const { return std::get_if<1>(&error); }
  // The text of whichever it is.
  std::string text() const;
};

// The refusals of a bounded run (kind invalid-input).
inline constexpr const char* kBoundedOwnerRefused =
    "a bounded run binds only to its spawner; use SpawnSpec::spawn for another owner";
inline constexpr const char* kBoundedAdmissionRefused =
    "a bounded run cannot hold a spawn admission; use SpawnSpec::spawn_session";

// Runs the child to completion, blocking the calling thread: both outputs
// captured separately, the null device as standard input, a process group of
// its own that a timeout or an overflow kills as a whole. The spec's stream
// modes and create_process_group are not used. An Owner lifetime or an
// admission is refused before anything starts.
[[nodiscard]] std::expected<BoundedProcessOutput, BoundedProcessError> run_bounded(SpawnSpec spec, std::chrono::nanoseconds timeout,
                                                                     std::uint64_t output_limit);

// run_bounded with a stop token: a requested stop kills the child's group at
// the runner's next look and gives Io "bounded run was cancelled".
[[nodiscard]] std::expected<BoundedProcessOutput, BoundedProcessError> run_bounded_with_stop(SpawnSpec spec,
                                                                               std::chrono::nanoseconds timeout,
                                                                               std::uint64_t output_limit,
                                                                               std::stop_token stop);

// run_bounded on the runtime's blocking pool, awaited. Dropping the awaiting
// operation (a cancelled task, an elapsed timeout) stops the run: its child
// and group are killed within the runner's poll interval instead of running
// on to their timeout.
async_engine::Async<std::expected<BoundedProcessOutput, BoundedProcessAsyncError>> run_bounded_command_async(
    SpawnSpec spec, std::chrono::nanoseconds timeout, std::uint64_t output_limit);

// The refusal of an Owner lifetime for an unattended child (kind invalid-input).
inline constexpr const char* kUnattendedOwnerRefused =
    "an unattended child binds only to its spawner or to nothing; use SpawnSpec::spawn_session for another owner";

// Starts an unattended child: the `SpawnSpec`'s streams (the parent's ends of piped
// ones come back with it), process group, priority and admission, with
// nothing watching it afterwards. The caller is its parent and reaps it
// through the handle when it wants to; dropping the handle neither signals
// nor reaps, so a child meant to outlive the caller goes on running. An Owner
// lifetime is refused before anything starts.
[[nodiscard]] std::expected<SpawnedChild, IoError> spawn_unattended(const SpawnSpec& spec);

// The process runner's command for this SpawnSpec: the one conversion from
// this layer's description to the runner's. Every field is carried; an
// Owner lifetime binds nothing here (its watch is a task of the session), a
// Spawner lifetime binds the child to the calling process.
velquist::Command to_command(const SpawnSpec& spec);

// The session builder of the process runner for this SpawnSpec.
velquist::AsyncProcessBuilder builder(const SpawnSpec& spec);

// The spec to retry with at Normal priority, when priority_fallback is set
// and the priority is not Normal (the admission handle is shared).
std::optional<SpawnSpec> priority_fallback(const SpawnSpec& spec);

// True when the error is a refused priority: Spawn with permission-denied.
bool priority_refused(const ProcessError& error);

// The I/O form of a process-runner error: Spawn and Io give their own error;
// the others a new error of the matching kind with the runner's text.
[[nodiscard]] IoError process_error_to_io(const ProcessError& error);

}  // namespace hosket_api::process_adapter

namespace hosket_api {
using process_adapter::BoundedProcessAsyncError;
using process_adapter::ChildProcess;
using process_adapter::SpawnedChild;
using process_adapter::StdioMode;
using process_adapter::UniqueFd;
using process_adapter::BoundedProcessError;
using process_adapter::BoundedProcessOutput;
using process_adapter::ProcessLifetime;
using process_adapter::run_bounded_command_async;
using process_adapter::SpawnPriority;
using process_adapter::SpawnSpec;
}  // namespace hosket_api

#include "hosket_api/process_adapter/session.hpp"
