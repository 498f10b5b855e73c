#pragma once
// A watch on the exit of any process, ours or not: a process descriptor
// (pidfd) that the runtime waits on until it becomes readable. The first
// observed exit is latched, so asking again answers at once. The exit status
// is reported only for a child of this process (read without reaping it);
// for any other process the exit is observed as unreported.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/platform/process.hpp"
#include "vorn_base/unique_fd.hpp"

namespace hosket_api::platform::process_exit_watch {

using process::ProcessExitObservation;
using process::ProcessInspectError;

class ProcessExitWatch {
 public:
  // A watch on `pid`: InvalidPid for a pid below 1, NotFound when no such
  // process exists, Host for any other failure of the system.
  [[nodiscard]] static std::expected<ProcessExitWatch, ProcessInspectError> open(pid_t pid);

  ProcessExitWatch(ProcessExitWatch&&) noexcept = default;
  ProcessExitWatch& operator=(ProcessExitWatch&&) noexcept = default;

  // Completes once the process has exited (at once when an observation is
  // latched); the observation, or the runtime's I/O error. Must be awaited
  // inside a runtime; cancellable.
  async_engine::Async<std::expected<ProcessExitObservation, vorn_base::IoError>> exited();

  // Stores an observation (replacing an earlier one) and marks the watch latched.
  void latch(ProcessExitObservation observation);
  // The latched observation, or nothing before one is stored.
  std::optional<ProcessExitObservation> latched() const;

  // The watched process.
  pid_t pid() const { return pid_; }
  // True when the exit status can be read: the process is a child of ours.
  bool status_reported() const { return status_reported_; }

 private:
  struct Latch {
    std::mutex m;
    std::optional<ProcessExitObservation> observation;
    std::atomic<bool> latched{false};
  };
  ProcessExitWatch(pid_t pid, vorn_base::UniqueFd fd, bool status_reported)
      : latch_(std::make_unique<Latch>()), pid_(pid), fd_(std::move(fd)), status_reported_(status_reported) {}
  ProcessExitObservation observe_now() const;

  std::unique_ptr<Latch> latch_;
  pid_t pid_ = 0;
  vorn_base::UniqueFd fd_;
  bool status_reported_ = false;
};

}  // namespace hosket_api::platform::process_exit_watch
