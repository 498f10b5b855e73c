#include "velquist/c_abi.hpp"

#include <chrono>
#include <exception>

#include "velquist/native_process.hpp"

namespace {

using velquist::ProcessError;
using velquist::ProcessErrorKind;

VqNativeProcessResult to_result(const std::expected<void, ProcessError>& r) {
  if (r) return {kVqNativeProcessSuccess, 0};
  return velquist::native_process_result(r.error());
}

// A null process, or a C++ failure that must not unwind into C, is reported
// as a process that is not running.
constexpr VqNativeProcessResult kNotRunning{static_cast<std::uint64_t>(ProcessErrorKind::NotRunning), 0};

// The result of one call on the process, with the null process and any C++
// failure reported as kNotRunning.
template <class Call>
VqNativeProcessResult guarded(velquist::NativeProcess* process, Call call) {
  if (process == nullptr) return kNotRunning;
  try {
    return to_result(call(*process));
  } catch (...) {
    return kNotRunning;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) VqNativeProcessResult vq_native_process_start_public(
    velquist::NativeProcess* process) {
  return guarded(process, [](velquist::NativeProcess& p) { return p.start(); });
}

__attribute__((visibility("default"))) VqNativeProcessResult vq_native_process_kill_public(
    velquist::NativeProcess* process) {
  return guarded(process, [](velquist::NativeProcess& p) { return p.kill(); });
}

__attribute__((visibility("default"))) bool vq_native_process_wait_for_capture_completion_with_deadline_public(
    velquist::NativeProcess* process, std::int64_t deadline_secs, std::uint32_t deadline_nanos) {
  if (process == nullptr) return false;
  try {
    // steady_clock reads CLOCK_MONOTONIC, the clock the deadline was taken on.
    using namespace std::chrono;
    constexpr std::int64_t kMaxSecs = duration_cast<seconds>(velquist::Clock::duration::max()).count() - 1;
    velquist::Deadline deadline = velquist::Deadline::max();
    if (deadline_secs < 0)
      deadline = velquist::Deadline();
    else if (deadline_secs < kMaxSecs)
      deadline = velquist::Deadline(duration_cast<velquist::Clock::duration>(seconds(deadline_secs)) +
                                    duration_cast<velquist::Clock::duration>(nanoseconds(deadline_nanos)));
    return process->wait_for_capture_completion_with_deadline(deadline);
  } catch (...) {
    return false;
  }
}

}  // extern "C"

VqNativeProcessResult velquist::native_process_result(const ProcessError& e) {
  std::uint64_t value = 0;
  if (e.kind == ProcessErrorKind::OutputLimitExceeded) {
    value = e.limit;
  } else if ((e.kind == ProcessErrorKind::Spawn || e.kind == ProcessErrorKind::Io) && e.io) {
    value = e.io->os_code ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(*e.io->os_code))
                          : kVqIoErrorWithoutCode + static_cast<std::uint64_t>(e.io->kind);
  }
  return {static_cast<std::uint64_t>(e.kind), value};
}
