#pragma once
// What a blocking child process reports to when something is attached to it:
// an observer of its life and a watch of its descendants. A process built
// without hooks reports nothing and starts no monitor.

#include <sys/types.h>

#include <cstdint>

namespace velquist {

class ProcessHooks {
 public:
  virtual ~ProcessHooks() = default;

  // True when the attached watch asks for an exact trace of descendants
  // instead of the inferred events of the descendant monitor.
  virtual bool wants_exact_trace() const { return false; }
  // An exact trace could not start: stop the watch's monitor handle, mark
  // the watch finished and wake its waiters.
  virtual void exact_trace_failed() {}
  // The child started (after its pid was logged).
  virtual void started(pid_t /*pid*/) {}
  // Start monitoring the child's descendants; a monitor that cannot start
  // does not fail the child's start.
  virtual void start_descendant_monitor(pid_t /*pid*/) {}
  // Stop that monitor: set its stop flag, wake its waiters and let its
  // thread end. Harmless when none was started or it was stopped before.
  virtual void stop_descendant_monitor() {}
  // The child's exit, reported exactly once.
  virtual void exited(pid_t /*pid*/, std::int32_t /*code*/) {}
};

}  // namespace velquist
