#pragma once
// The Docker side of the setup steps: one adapter over the daemon's `docker`
// handle that implements the four setup engine interfaces. Each run takes a
// copy of the handle with the command's arguments appended and streams it,
// so deadlines, cancellation, limits, reaping and CommandError behave as for
// every docker call; the result is the stream's, unchanged.

#include <optional>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_setup/ensure.hpp"
#include "vorn_setup/prepare.hpp"
#include "vorn_setup/task.hpp"

namespace vorn_setup {

class DockerSetupEngine final : public SetupImageEngine,
                                public SetupEnsureEngine,
                                public SetupTaskEngine,
                                public SetupAppTaskEngine {
 public:
  explicit DockerSetupEngine(DockerEngine engine) : engine_(std::move(engine)) {}

  // Pull and inspect keep the handle's working directory; a build runs in its
  // context directory.
  Async<RunResult> stream(SetupImageCommand command, CommandLimits limits, std::optional<CancellationToken> cancel,
                          EventSender events) const override;
  // Inspections run under private observation; a container inspect is
  // classified as Inspected, Absent or Completed.
  Async<std::expected<SetupEnsureResponse, CommandError>> stream(SetupEnsureCommand command, CommandLimits limits,
                                                                 std::optional<CancellationToken> cancel,
                                                                 EventSender events) const override;
  Async<RunResult> stream(SetupTaskCommand command, CommandLimits limits, std::optional<CancellationToken> cancel,
                          EventSender events) const override;
  Async<RunResult> stream(SetupAppTaskCommand command, CommandLimits limits, std::optional<CancellationToken> cancel,
                          EventSender events) const override;

  const DockerEngine& engine() const { return engine_; }

 private:
  DockerEngine engine_;
};

}  // namespace vorn_setup
