#pragma once
// The C entry points of the blocking process object, for native code that
// drives a NativeProcess through the shared library. Each takes the address
// of a process the caller owns, and none lets a C++ exception out.

#include <cstdint>

#include "velquist/types.hpp"

namespace velquist {
class NativeProcess;
}

extern "C" {

// Two machine words: the outcome, 0 to 7 for the process error kinds in
// their fixed order (AlreadyStarted, NotRunning, RuntimeContext,
// StdinUnavailable, Spawn, Io, Timeout, OutputLimitExceeded) and 8 for
// success; and the kind's value: the byte limit for OutputLimitExceeded; for
// Spawn and Io the operating-system error number when the error has one,
// else kVqIoErrorWithoutCode plus the I/O error kind's index; 0 otherwise.
struct VqNativeProcessResult {
  std::uint64_t outcome;
  std::uint64_t value;
};

inline constexpr std::uint64_t kVqNativeProcessSuccess = 8;
inline constexpr std::uint64_t kVqIoErrorWithoutCode = std::uint64_t{1} << 32;

// `NativeProcess::start`; NotRunning for a null process or an exception.
[[nodiscard]] VqNativeProcessResult vq_native_process_start_public(velquist::NativeProcess* process);
// `NativeProcess::kill`; NotRunning for a null process or an exception.
[[nodiscard]] VqNativeProcessResult vq_native_process_kill_public(velquist::NativeProcess* process);
// Deadline as a reading of CLOCK_MONOTONIC; true when capture completed first.
// False for a null process or an exception.
bool vq_native_process_wait_for_capture_completion_with_deadline_public(velquist::NativeProcess* process,
                                                                        std::int64_t deadline_secs,
                                                                        std::uint32_t deadline_nanos);
}

namespace velquist {

// The result that reports `error` in the form above, for native code that
// hands a process error on through the same two words.
[[nodiscard]] VqNativeProcessResult native_process_result(const ProcessError& error);

}  // namespace velquist
