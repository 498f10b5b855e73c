/*
 * Takes over the process handle and pipe ends of a spawned child, and answers emergency signal
 * requests without sending any signal.
 */
#include "velquist/platform/platform_child.hpp"

namespace velquist::platform {

std::expected<void, IoError> PlatformEmergencySignal::terminate_group_soft() const {
  // With no process group there is nothing to signal, so this succeeds even when the launch
  // identity is gone.
  if (!process_group_) return {};
  if (!launch_identity_held_)
    return std::unexpected(IoError::custom(IoErrorKind::BrokenPipe, kLaunchIdentityGone));
  return std::unexpected(IoError::custom(IoErrorKind::Unsupported, kNoAsyncGroupSignal));
}

std::expected<void, IoError> PlatformEmergencySignal::kill() const {
  if (launch_identity_held_)
    return std::unexpected(IoError::custom(IoErrorKind::Unsupported, kNoAsyncChildSignal));
  return std::unexpected(IoError::custom(IoErrorKind::BrokenPipe, kLaunchIdentityGone));
}

PlatformChild::PlatformChild(SpawnedChild spawned, bool process_group)
    : child_(std::move(spawned.child)),
      stdin_(std::move(spawned.stdin_fd)),
      stdout_(std::move(spawned.stdout_fd)),
      stderr_(std::move(spawned.stderr_fd)),
      process_group_(process_group) {
  // pid_ is set only from a positive pid; otherwise it keeps its initial value.
  if (child_.pid() > 0) pid_ = child_.pid();
}

}  // namespace velquist::platform
