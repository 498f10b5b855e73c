#pragma once
// Bounded runs: one prepared command run to completion with an optional time
// limit and a cap on captured output. Whatever happens, when the run returns
// the child has been reaped or sent SIGKILL with its process group, and the
// capture has finished or been cancelled. A prepared command is run on the
// calling thread alone (one poll over the child's exit and both pipes); a
// constructed NativeProcess is run with its own reader and exit threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "velquist/native_process.hpp"
#include "velquist/spawn.hpp"
#include "velquist/types.hpp"

namespace velquist {

struct RunOutput {
  std::string stdout;
  std::string stderr;
  std::int32_t exit_code = -1;  // exit status, negated signal number, or -1
};

struct BoundedRunOptions {
  std::optional<std::int32_t> priority;  // nice value for the child
  bool bounded_owner_death = false;      // the child dies when this process dies
  // A caller that gives up on the run (an asynchronous caller dropping its
  // wait) requests a stop: the run then kills the child's group and returns
  // at its next look, instead of running on to its timeout.
  std::stop_token stop;
};

// How often a bounded run looks at its child when the kernel gives no
// descriptor that reports the exit; with one, the exit is seen at once.
inline constexpr auto kBoundedPollInterval = std::chrono::nanoseconds(5'000'000);

// The text of the error of a run stopped through its stop token.
inline constexpr const char* kBoundedRunCancelled = "bounded run was cancelled";

// The text of the refusal of a negative timeout (kind invalid-input).
inline constexpr const char* kNegativeTimeout = "bounded run timeout is negative";

// Runs the prepared command (program, arguments, directory and environment
// as the caller set them) with both outputs captured separately, the null
// device as standard input and a process group of its own.
[[nodiscard]] std::expected<RunOutput, ProcessError> run_std_command_bounded_with_options(
    Command command, std::optional<std::chrono::nanoseconds> timeout, std::uint64_t output_limit,
    BoundedRunOptions options);

// Runs a constructed, unstarted process; output_limit is the one reported in
// OutputLimitExceeded.
[[nodiscard]] std::expected<RunOutput, ProcessError> run_native_process_bounded(std::unique_ptr<NativeProcess> process,
                                                                  std::optional<std::chrono::nanoseconds> timeout,
                                                                  std::uint64_t output_limit,
                                                                  std::stop_token stop = {});

}  // namespace velquist
