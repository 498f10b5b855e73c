/*
 * Exports C functions that close a native process, wait for its exit or its captured output, and
 * read its combined output line by line. Each one checks for null and catches exceptions, so that
 * none crosses the C boundary, and leaves the work to a helper in the anonymous namespace. The
 * wait and read helpers sleep on the condition variable of the process's shared state, under the
 * lock that goes with it. Results travel as plain integers: a status plus a value, or a line's
 * size, address and stream.
 */
#include "vorn_native/process_exports.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "velquist/debug_scope.hpp"
#include "velquist/env_vars.hpp"
#include "velquist/native_process.hpp"

namespace {

using velquist::ProcessError;
using velquist::ProcessErrorKind;
using Clock = std::chrono::steady_clock;

constexpr VqNativeProcessResult kSuccess{kVqNativeProcessSuccess, 0};

// The enum's numeric value is what the C caller receives, so renumbering the kinds changes the
// interface.
VqNativeProcessResult kind_only(ProcessErrorKind kind) { return {static_cast<std::uint64_t>(kind), 0}; }

VqNativeProcessResult error_result(const ProcessError& e) { return velquist::native_process_result(e); }

VqNativeProcessResult exit_result(std::int32_t code) {
  // Going through 32 bits first stops sign extension: exit code -1 is returned as 4294967295 and
  // not as 2**64 - 1. The caller narrows it back to 32 bits to recover the sign.
  return {kVqNativeProcessSuccess, static_cast<std::uint64_t>(static_cast<std::uint32_t>(code))};
}

// An empty result means wait without limit, selected by the nanosecond marker whatever the seconds
// say. Otherwise 1 second and 500000000 nanoseconds give 1.5 seconds.
std::optional<Clock::duration> timeout_of(std::uint64_t secs, std::uint32_t nanos) {
  if (nanos == kVqNoTimeoutNanos) return std::nullopt;
  using namespace std::chrono;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(duration_cast<seconds>(Clock::duration::max()).count() / 2);
  // Converting a huge count of seconds to clock ticks would overflow, so such values are capped at
  // half the clock's range, which also leaves room to add the current time.
  if (secs >= kMaxSecs) return Clock::duration::max() / 2;
  return duration_cast<Clock::duration>(seconds(secs) + nanoseconds(nanos));
}

// Waits for the capture within the drain timeout and cancels its reads when
// it has not finished by then.
void bounded_capture_finish(velquist::NativeProcess& process) {
  const auto deadline = velquist::deadline_after(velquist::env_vars::kill_drain_timeout());
  if (!process.wait_for_capture_completion_with_deadline_impl(deadline)) process.cancel_capture_io();
}

// A process that holds no child counts as closed already. If poll finds that the child has exited,
// only its output is left to finish; otherwise the child is killed.
VqNativeProcessResult close_process(velquist::NativeProcess& process) {
  if (!process.holds_child()) return kSuccess;
  auto polled = process.poll();
  if (!polled) return error_result(polled.error());
  if (polled->has_value()) {
    bounded_capture_finish(process);
  } else if (auto killed = process.kill(); !killed) {
    return error_result(killed.error());
  }
  // A monitor of the child's descendants would otherwise go on reading the
  // process table for as long as the caller keeps the process.
  if (const auto& hooks = process.hooks()) hooks->stop_descendant_monitor();
  return kSuccess;
}

// Each pass checks for a queued line, then for the end of both streams, then for the deadline.
// Lines left after the streams end are therefore still delivered, and a zero timeout still returns
// a line that is ready.
VqCombinedItem read_combined(velquist::NativeProcess& process, std::optional<Clock::duration> timeout) {
  const bool bounded = timeout.has_value();
  const Clock::time_point deadline = bounded ? velquist::deadline_after(*timeout) : Clock::time_point::max();
  velquist::SharedState& shared = *process.shared_state();
  std::unique_lock lock(shared.lock);
  for (;;) {
    auto& queue = shared.queue.combined_unread;
    if (!queue.empty()) {
      const std::size_t size = queue.front().bytes.size();
      // malloc(0) may return null, which would look like a lack of memory, so an empty line still
      // gets one byte. The buffer passes to the caller along with the item.
      void* buffer = std::malloc(size == 0 ? 1 : size);
      if (!buffer) {
        // No memory for the caller's copy: the line stays queued and the
        // read reports a time-out, so a later read can still take it.
        return VqCombinedItem{kVqCombinedTimedOut, 0, 0, 0};
      }
      velquist::TaggedLine line = std::move(queue.front());
      queue.pop_front();
      // The line has been moved out of the queue, so the copy needs no lock and does not hold up
      // other threads that use the shared state.
      lock.unlock();
      if (size != 0) std::memcpy(buffer, line.bytes.data(), size);
      return VqCombinedItem{size, reinterpret_cast<std::uintptr_t>(buffer), size,
                            static_cast<std::uint64_t>(line.stream)};
    }
    // Both streams must be done, since either one could still add to the combined queue.
    if (shared.queue.stream_done[0] && shared.queue.stream_done[1]) return VqCombinedItem{kVqCombinedEnded, 0, 0, 0};
    if (!bounded) {
      // A wakeup proves nothing by itself, so the loop goes back and checks the state again.
      shared.changed.wait(lock);
      continue;
    }
    if (Clock::now() >= deadline) return VqCombinedItem{kVqCombinedTimedOut, 0, 0, 0};
    shared.changed.wait_until(lock, deadline);
  }
}

VqNativeProcessResult wait_process(velquist::NativeProcess& process, std::optional<Clock::duration> timeout) {
  velquist::SharedState& shared = *process.shared_state();
  if (!process.holds_child()) {
    // An exit code recorded earlier is still reported after the child handle is gone.
    if (auto code = shared.exit_code()) return exit_result(*code);
    return kind_only(ProcessErrorKind::NotRunning);
  }
  if (auto code = shared.exit_code()) {
    bounded_capture_finish(process);
    return exit_result(*code);
  }
  // Limits each sleep, so an exit code is noticed within about this time even if no notification
  // arrives. With a 120 ms timeout the sleeps last at most 50, 50 and about 20 ms before Timeout
  // is returned.
  constexpr auto kRecheck = std::chrono::milliseconds(50);
  const auto start = Clock::now();
  std::optional<std::int32_t> code;
  {
    std::unique_lock lock(shared.lock);
    code = shared.exit_code();
    while (!code) {
      if (timeout) {
        const auto spent = Clock::now() - start;
        // Reached only while no exit code is known, so a child that has exited is reported even
        // when the time is up.
        if (spent >= *timeout) return kind_only(ProcessErrorKind::Timeout);
        const auto left = *timeout - spent;
        shared.changed.wait_for(lock, left > kRecheck ? Clock::duration(kRecheck) : left);
      } else {
        shared.changed.wait_for(lock, kRecheck);
      }
      code = shared.exit_code();
    }
  }
  // Runs after the lock's scope has closed. The drain has its own time limit, so the whole call
  // can last longer than the caller's timeout.
  bounded_capture_finish(process);
  return exit_result(*code);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) VqNativeProcessResult vq_native_process_close_public(
    velquist::NativeProcess* process) {
  if (process == nullptr) return kind_only(ProcessErrorKind::NotRunning);
  try {
    auto scope = velquist::FerlDebugScopeGuard::enter("velquist::NativeProcess::close", __FILE__, __LINE__);
    return close_process(*process);
  } catch (...) {
    return kind_only(ProcessErrorKind::NotRunning);
  }
}

__attribute__((visibility("default"))) void vq_native_process_read_combined_public(velquist::NativeProcess* process,
                                                                                  std::uint64_t timeout_secs,
                                                                                  std::uint32_t timeout_nanos,
                                                                                  VqCombinedItem* out) {
  // Without a place for the result nothing is read, so no line is taken from the queue and lost.
  if (out == nullptr) return;
  *out = VqCombinedItem{kVqCombinedEnded, 0, 0, 0};
  if (process == nullptr) return;
  try {
    auto scope = velquist::FerlDebugScopeGuard::enter("velquist::NativeProcess::read_combined", __FILE__, __LINE__);
    *out = read_combined(*process, timeout_of(timeout_secs, timeout_nanos));
  } catch (...) {
    *out = VqCombinedItem{kVqCombinedEnded, 0, 0, 0};
  }
}

// Returns nothing, so the caller cannot tell a finished capture from one that was cancelled at the
// drain timeout.
__attribute__((visibility("default"))) void vq_native_process_wait_for_capture_completion_public(
    velquist::NativeProcess* process) {
  if (process == nullptr) return;
  try {
    bounded_capture_finish(*process);
  } catch (...) {
  }
}

// The value field is an exit code only when the status is success; a timeout leaves the child
// running, and the call can be repeated.
__attribute__((visibility("default"))) VqNativeProcessResult vq_native_process_wait_public(
    velquist::NativeProcess* process, std::uint64_t timeout_secs, std::uint32_t timeout_nanos) {
  if (process == nullptr) return kind_only(ProcessErrorKind::NotRunning);
  try {
    auto scope = velquist::FerlDebugScopeGuard::enter("velquist::NativeProcess::wait", __FILE__, __LINE__);
    return wait_process(*process, timeout_of(timeout_secs, timeout_nanos));
  } catch (...) {
    return kind_only(ProcessErrorKind::NotRunning);
  }
}

}  // extern "C"
