#pragma once
// The Docker side of the setup pipeline's engine interfaces. The pipeline
// describes each step as an argument list; these run it on a copy of the
// daemon's docker handle, streamed, so deadlines, cancellation, limits,
// reaping and CommandError behave as for every docker call. The setup
// library implements its engine interfaces with them:
//
//   task, app task, pull, inspect   stream_step(engine, cmd.docker_args(), ...)
//   image build                     stream_image_build(engine, args, asset_root, ...)
//   ensure steps                    run_ensure_step(engine, kind, args, ...)
//
// Nothing runs until the returned operation is awaited.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_setup/prepare.hpp"

namespace vorn_setup {

// The private channel of an inspection step and the bound of the buildx probe.
inline constexpr std::size_t kPrivateObservationCapacity = 32;
inline constexpr std::uint64_t kBuildxProbeMaxBytes = 65536;
inline constexpr std::chrono::seconds kBuildxProbeDeadline{10};

// Streams the step's arguments on a copy of `engine` (with `cwd` when given);
// the result is the stream's, unchanged: a non-zero status is a result.
Async<RunResult> stream_step(DockerEngine engine, std::vector<std::string> args, CommandLimits limits,
                             std::optional<CancellationToken> cancel, EventSender events,
                             std::optional<std::filesystem::path> cwd = std::nullopt);

// Whether `docker buildx version` answers with status 0.
Async<bool> buildx_available(DockerEngine engine);
// The build arguments without the flags only buildx knows ("--provenance",
// "--sbom", "--attest", in both "--flag=value" and "--flag value" forms).
std::vector<std::string> classic_build_args(std::vector<std::string> args);

// An image build: runs in the asset root; when buildx is not installed the
// buildx-only flags are dropped and the classic builder builds (it makes no
// attestations anyway), rather than every build failing with status 125.
Async<RunResult> stream_image_build(DockerEngine engine, std::vector<std::string> args,
                                    std::filesystem::path asset_root, CommandLimits limits,
                                    std::optional<CancellationToken> cancel, EventSender events);

// The kinds of ensure step, in the pipeline's order.
enum class EnsureStepKind : std::uint8_t {
  VolumeInspect,
  VolumeCreate,
  ContainerInspect,
  ImageInspect,
  ContainerCreate,
  ContainerStart,
  // Removes a container that this ensure created and that failed before it
  // was recorded.
  ContainerRemove,
};
bool is_inspection(EnsureStepKind kind);

// Streams the command with its output drained privately: nothing reaches any
// caller's sender (so nothing reaches a job log). A failed drain task fails
// the run with Io carrying the task's failure text.
Async<RunResult> private_observation(DockerEngine engine, CommandLimits limits,
                                     std::optional<CancellationToken> cancel);

// What an ensure step gave:
//   Completed   every step but a successful or absent container inspect
//   Inspected   container inspect with status 0: `result.stdout` is the
//               inspection to parse (a parse failure is the pipeline's
//               Incomplete CommandError)
//   Absent      container inspect that Docker answered "no such container"
struct EnsureStepOutcome {
  enum class Kind : std::uint8_t { Completed, Inspected, Absent };
  Kind kind = Kind::Completed;
  CommandResult result;
};

// One ensure step: inspections run under private observation, mutations
// stream into `events`.
Async<std::expected<EnsureStepOutcome, CommandError>> run_ensure_step(DockerEngine engine, EnsureStepKind kind,
                                                                      std::vector<std::string> args,
                                                                      CommandLimits limits,
                                                                      std::optional<CancellationToken> cancel,
                                                                      EventSender events);

}  // namespace vorn_setup
