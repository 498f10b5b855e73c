/*
 * Runs single Docker commands for the setup steps and returns their results. Image builds first
 * probe for buildx and, without it, drop the flags that only buildx knows. Ensure steps split by
 * kind: inspections stream into a private channel that is drained and discarded, so their events
 * do not reach the caller's sender, while other steps stream straight to it. A missing container
 * is reported as an outcome of its own, not as an error.
 */
#include "vorn_setup/setup_steps.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "vorn_engine/reinspect.hpp"

namespace vorn_setup {
namespace ae = hosket_api::async_engine;
using vorn_engine::EngineEvent;

namespace {

// Each of these is matched both as a bare flag followed by a value and in the "flag=value" form.
constexpr std::array<std::string_view, 3> kBuildxOnlyFlags = {"--provenance", "--sbom", "--attest"};

// Takes every event off the channel and discards it, until the channel closes.
Async<void> drain(std::shared_ptr<ae::Receiver<EngineEvent>> events) {
  for (;;) {
    std::optional<EngineEvent> event = co_await events->recv();
    if (!event) break;
  }
}

}  // namespace

// The directory is set on the engine made for this step, and without one that engine's own setting
// stands. `step` stays in this frame until the stream has ended.
Async<RunResult> stream_step(DockerEngine engine, std::vector<std::string> args, CommandLimits limits,
                             std::optional<CancellationToken> cancel, EventSender events,
                             std::optional<std::filesystem::path> cwd) {
  DockerEngine step = engine.with_args(args);
  if (cwd) step.current_dir(std::move(*cwd));
  auto op = step.stream(limits, std::move(events), std::move(cancel));
  co_return co_await std::move(op);
}

Async<bool> buildx_available(DockerEngine engine) {
  const std::vector<std::string> args = {"buildx", "version"};
  const DockerEngine probe_cmd = engine.with_args(args);
  auto op = probe_cmd.capture_async(CommandLimits{kBuildxProbeMaxBytes, kBuildxProbeDeadline});
  auto probe = co_await std::move(op);
  // A probe that cannot run, exceeds its limits or exits with a nonzero status counts as no
  // buildx, so the build falls back instead of failing here.
  co_return probe && probe->status == 0;
}

// Keeps the order of what remains. {"build", "--provenance=false", "--tag", "t", "."} becomes
// {"build", "--tag", "t", "."}, and {"--sbom", "true", "."} becomes {"."}.
std::vector<std::string> classic_build_args(std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    bool dropped = false;
    for (std::string_view flag : kBuildxOnlyFlags) {
      if (a == flag) {
        // Together with the loop's own increment this passes over two arguments. If the flag comes
        // last, the index runs past the end and the loop stops.
        ++i;  // its value is the next argument
        dropped = true;
        break;
      }
      // The size test keeps the index in range, and the '=' test keeps longer names: "--sbomx=1"
      // stays.
      if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
        dropped = true;
        break;
      }
    }
    if (!dropped) out.push_back(std::move(args[i]));
  }
  return out;
}

// The probe has its own limits and is not given the cancellation token; the build then gets the
// caller's limits in full.
Async<RunResult> stream_image_build(DockerEngine engine, std::vector<std::string> args,
                                    std::filesystem::path asset_root, CommandLimits limits,
                                    std::optional<CancellationToken> cancel, EventSender events) {
  auto probe = buildx_available(engine);
  const bool buildx = co_await std::move(probe);
  if (!buildx) args = classic_build_args(std::move(args));
  std::optional<std::filesystem::path> cwd(std::move(asset_root));
  auto op = stream_step(std::move(engine), std::move(args), limits, std::move(cancel), std::move(events), std::move(cwd));
  co_return co_await std::move(op);
}

bool is_inspection(EnsureStepKind kind) {
  return kind == EnsureStepKind::VolumeInspect || kind == EnsureStepKind::ContainerInspect ||
         kind == EnsureStepKind::ImageInspect;
}

Async<RunResult> private_observation(DockerEngine engine, CommandLimits limits,
                                     std::optional<CancellationToken> cancel) {
  auto channel = ae::channel<EngineEvent>(kPrivateObservationCapacity);
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  // Started before the stream because the channel is bounded: with nobody receiving, a full
  // channel could hold up the command.
  auto drainer = ae::spawn(drain(std::make_shared<ae::Receiver<EngineEvent>>(std::move(rx))));
  // The stream owns the only sender and drops it when it ends, which ends
  // the drain.
  auto op = engine.stream(limits, std::move(tx), std::move(cancel));
  RunResult run = co_await std::move(op);
  auto join = drainer.join();
  auto drained = co_await std::move(join);
  // A drain that broke off turns even a successful run into an I/O error.
  if (!drained)
    co_return std::unexpected(
        CommandError::io(vorn_base::IoError::custom(vorn_base::IoErrorKind::Other, drained.error().text())));
  co_return run;
}

Async<std::expected<EnsureStepOutcome, CommandError>> run_ensure_step(DockerEngine engine, EnsureStepKind kind,
                                                                      std::vector<std::string> args,
                                                                      CommandLimits limits,
                                                                      std::optional<CancellationToken> cancel,
                                                                      EventSender events) {
  DockerEngine step = engine.with_args(args);
  std::optional<RunResult> run;
  if (is_inspection(kind)) {
    auto op = private_observation(std::move(step), limits, std::move(cancel));
    run = co_await std::move(op);
  } else {
    auto op = step.stream(limits, std::move(events), std::move(cancel));
    run = co_await std::move(op);
  }
  // Only a command that gave no result ends in an error. A nonzero exit status is still a result
  // and is sorted below.
  if (!*run) co_return std::unexpected(std::move(run->error()));
  CommandResult result = std::move(**run);
  using K = EnsureStepOutcome::Kind;
  // Only container inspections are classified. Any other step, and a container inspection that
  // failed for a reason other than absence, comes back as Completed, so the caller has to look at
  // the status.
  if (kind == EnsureStepKind::ContainerInspect) {
    if (result.status == 0) co_return EnsureStepOutcome{K::Inspected, std::move(result)};
    if (vorn_engine::is_absent_container(result)) co_return EnsureStepOutcome{K::Absent, std::move(result)};
  }
  co_return EnsureStepOutcome{K::Completed, std::move(result)};
}

}  // namespace vorn_setup
