#include "vorn_setup/docker_steps.hpp"

#include "vorn_setup/setup_steps.hpp"

namespace vorn_setup {

Async<RunResult> DockerSetupEngine::stream(SetupImageCommand command, CommandLimits limits,
                                           std::optional<CancellationToken> cancel, EventSender events) const {
  std::vector<std::string> args = docker_args(command);
  if (const auto* build = std::get_if<SetupImageBuild>(&command))
    return stream_image_build(engine_, std::move(args), build->context, limits, std::move(cancel),
                                           std::move(events));
  return stream_step(engine_, std::move(args), limits, std::move(cancel), std::move(events));
}

Async<std::expected<SetupEnsureResponse, CommandError>> DockerSetupEngine::stream(
    SetupEnsureCommand command, CommandLimits limits, std::optional<CancellationToken> cancel,
    EventSender events) const {
  return run_ensure_step(engine_, step_kind(command), docker_args(command), limits, std::move(cancel),
                                      std::move(events));
}

Async<RunResult> DockerSetupEngine::stream(SetupTaskCommand command, CommandLimits limits,
                                           std::optional<CancellationToken> cancel, EventSender events) const {
  return stream_step(engine_, command.docker_args(), limits, std::move(cancel), std::move(events));
}

Async<RunResult> DockerSetupEngine::stream(SetupAppTaskCommand command, CommandLimits limits,
                                           std::optional<CancellationToken> cancel, EventSender events) const {
  std::vector<std::string> args = std::visit([](const auto& c) { return c.docker_args(); }, command);
  const auto* run = std::get_if<SetupAppTaskRun>(&command);
  if (!run) return stream_step(engine_, std::move(args), limits, std::move(cancel), std::move(events));
  // The task's output goes to its job log, which may hold it back for a
  // reader that is behind: the run then waits for room, the way a task
  // waits on a slow terminal, instead of failing as too slow.
  const DockerEngine::StreamMode mode{.keep_output = true, .wait_for_consumer = true,
                                      .bound_kept_only = run->stream_past_limit};
  return engine_.with_args(args).stream(limits, std::move(events), std::move(cancel), mode);
}

}  // namespace vorn_setup
