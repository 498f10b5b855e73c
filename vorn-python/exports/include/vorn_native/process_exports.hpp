#pragma once
// The process-runner entry points that only the Python module's library
// exports, beside the runner's own start, kill and deadline capture wait
// (velquist/c_abi.hpp): close, read the combined output, wait for the
// capture with the drain timeout, and wait for exit. Each takes the address
// of a NativeProcess that the caller owns, is a plain C function and never
// lets a C++ exception out; a null process is reported as not running.
//
// Memory: the line of a combined item is a buffer from malloc(); the
// caller owns it and releases it with free(address) (word 1). Items that are
// not lines (timed out, end of output) carry no buffer.

#include <cstdint>

#include "velquist/c_abi.hpp"

extern "C" {

// A timeout's nanoseconds of exactly this value mean "no timeout".
inline constexpr std::uint32_t kVqNoTimeoutNanos = 1'000'000'000;
// Word 0 of a combined item that is not a line.
inline constexpr std::uint64_t kVqCombinedTimedOut = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kVqCombinedEnded = (std::uint64_t{1} << 63) + 1;

// A captured line: capacity and address of its malloc'd buffer, its length,
// and its stream (0 standard output, 1 standard error); or, in word 0 alone,
// kVqCombinedTimedOut or kVqCombinedEnded.
struct VqCombinedItem {
  std::uint64_t capacity;
  std::uint64_t address;
  std::uint64_t length;
  std::uint64_t stream;
};

// Ends the process: nothing when it never started; after an exit, the
// bounded capture finish; a running child is killed (its group signalled
// and the capture given the drain timeout). Poll and kill errors come back
// unchanged; success otherwise.
[[nodiscard]] VqNativeProcessResult vq_native_process_close_public(velquist::NativeProcess* process);
// Takes the oldest line of the combined queue (each line goes to exactly
// one reader), waiting for one up to the timeout; end of output once both
// capture readers finished and the queue is empty.
void vq_native_process_read_combined_public(velquist::NativeProcess* process, std::uint64_t timeout_secs,
                                            std::uint32_t timeout_nanos, VqCombinedItem* out);
// Gives the capture up to VELQUIST_KILL_DRAIN_TIMEOUT_MS (2000 ms unless
// set) to finish, then cancels its reads. A null process returns at once.
void vq_native_process_wait_for_capture_completion_public(velquist::NativeProcess* process);
// The exit code (word 1, signed 32-bit in its low half) once recorded, after
// the bounded capture finish; Timeout when the timeout runs out first;
// NotRunning for a process without a child and without a code.
[[nodiscard]] VqNativeProcessResult vq_native_process_wait_public(velquist::NativeProcess* process,
                                                                  std::uint64_t timeout_secs,
                                                                  std::uint32_t timeout_nanos);
}
