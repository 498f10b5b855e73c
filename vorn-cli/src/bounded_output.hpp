#pragma once
// One child of an offline CI verb (git, a local act) run to completion under
// a time limit and a combined byte limit on both output streams, giving its
// whole standard output or one fixed failure text. Neither program is relied
// on to finish, stay quiet or stay small: the child leads a process group of
// its own, every end of a run kills the whole group, so no grandchild
// outlives the run; an interrupt, termination or hang-up of the calling
// process stops the group first; the streams are drained on
// the calling thread, so no reader is ever left blocked.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "hosket_api/process_adapter.hpp"

namespace vorn_native::bounded {

inline constexpr std::string_view kUnavailable = "act executable is unavailable";
inline constexpr std::string_view kTimedOut = "act query timed out";
inline constexpr std::string_view kOverLimit = "act query output limit exceeded";
inline constexpr std::string_view kEndedUnexpectedly = "act query output ended unexpectedly";
inline constexpr std::string_view kNotReaped = "act query could not be reaped";
inline constexpr std::string_view kFailed = "act query failed";

// Runs the child its `SpawnSpec` describes (program, arguments, directory,
// environment and standard input as the caller set them; both outputs become
// pipes here) as an unattended child of the process adapter.
// Standard error counts toward the byte limit and is dropped. A total equal
// to the limit passes; an exit status other than 0 fails.
[[nodiscard]] std::expected<std::string, std::string_view> bounded_output(hosket_api::SpawnSpec spec,
                                                                          std::chrono::nanoseconds time_limit,
                                                                          std::size_t byte_limit);

// A run stopped by an interrupt, termination or hang-up fails with
// "act query output ended unexpectedly" and keeps the signal; the caller
// raises it here once it has cleaned up. Nothing when no run was stopped.
void raise_pending_stop();

}  // namespace vorn_native::bounded
