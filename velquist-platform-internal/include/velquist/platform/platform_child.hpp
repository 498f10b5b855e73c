#pragma once
// A session child as its actor holds it: the child handle with the parent's
// ends of its pipes, and the out-of-band signalling view of it. This platform
// keeps no launch identity for out-of-band signals, so emergency signals never
// send anything; a session stops its child through start_kill, which signals
// the child alone.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>

#include "velquist/platform/io_error.hpp"
#include "velquist/platform/spawn.hpp"
#include "velquist/platform/unique_fd.hpp"

namespace velquist::platform {

inline constexpr const char* kLaunchIdentityGone = "child process launch identity is no longer available";
inline constexpr const char* kNoAsyncGroupSignal = "macOS has no race-free async process-group signal handle";
inline constexpr const char* kNoAsyncChildSignal = "macOS has no race-free out-of-band async child signal handle";

class PlatformEmergencySignal {
 public:
  // What the child's handle still holds: its launch identity, a group.
  PlatformEmergencySignal(bool launch_identity_held, bool process_group)
      : launch_identity_held_(launch_identity_held), process_group_(process_group) {}

  // Without a process group: success and nothing sent. With one: never
  // sends; Unsupported while the identity is held, else BrokenPipe.
  [[nodiscard]] std::expected<void, IoError> terminate_group_soft() const;
  // Never sends: Unsupported while the identity is held, BrokenPipe
  // (kLaunchIdentityGone) once it is not.
  [[nodiscard]] std::expected<void, IoError> kill() const;
  // CPU time used by the child; not available here.
  std::optional<std::chrono::nanoseconds> cpu_time() const { return std::nullopt; }

 private:
  bool launch_identity_held_;
  bool process_group_;
};

class PlatformChild {
 public:
  // Takes the spawned child and moves its pipe ends out.
  PlatformChild(SpawnedChild spawned, bool process_group);

  // The child's pid as reported at construction.
  std::optional<pid_t> id() const { return pid_; }
  // The child handle, for its wait and kill.
  ChildProcess& child() { return child_; }
  // The parent's end of the child's standard input; an empty descriptor
  // when it was not piped or was taken before.
  UniqueFd take_stdin() { return std::move(stdin_); }
  // The same for its standard output.
  UniqueFd take_stdout() { return std::move(stdout_); }
  // The same for its standard error.
  UniqueFd take_stderr() { return std::move(stderr_); }
  // The out-of-band view of this child, which never signals here.
  PlatformEmergencySignal emergency_signal() const { return {launch_identity_held_, process_group_}; }

 private:
  ChildProcess child_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<pid_t> pid_;
  bool launch_identity_held_ = false;
  bool process_group_;
};

struct PlatformLifecycle {
  // SIGKILL to the child alone (not its group); success without a signal once
  // the child has been reaped.
  [[nodiscard]] static std::expected<void, IoError> start_kill(PlatformChild& child) { return child.child().kill(); }
};

}  // namespace velquist::platform
