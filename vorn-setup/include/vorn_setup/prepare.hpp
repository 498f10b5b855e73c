#pragma once
// Image preparation: a pinned image is pulled, an inline Dockerfile is built
// from its re-verified asset directory on the tag "vorn-setup:" and the
// content digest, and in both cases the image identity is read back from the
// engine. Every step is bounded by one deadline, the caller's cancellation
// and one output budget shared by all steps. The steps reach Docker only
// through the image engine interface, which the Docker adapter implements.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_setup/materialize.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_setup {

using vorn_engine::CommandError;
using vorn_engine::CommandLimits;
using vorn_engine::CommandResult;
using vorn_engine::DockerEngine;
using vorn_engine::EventSender;
using vorn_engine::RunResult;
using CancellationToken = hosket_api::async_engine::CancellationToken;

enum class PreparedImageKind : std::uint8_t { Pulled = 0, Built = 1 };

struct PreparedImage {
  PreparedImageKind kind = PreparedImageKind::Pulled;
  std::string kind_reference;  // the pinned reference, or the build tag
  std::string content_sha256;
  std::string reference;  // what was inspected
  std::string image_id;   // "sha256:" and 64 lowercase hexadecimal digits
  bool operator==(const PreparedImage&) const = default;
};

struct SetupImagePull {
  std::string reference;
};
struct SetupImageBuild {
  std::string tag;
  std::filesystem::path context;
  std::filesystem::path dockerfile;
  // A second tag naming the registry that built the image (empty for none).
  std::string owner_tag;
};
struct SetupImageInspect {
  std::string reference;
};
using SetupImageCommand = std::variant<SetupImagePull, SetupImageBuild, SetupImageInspect>;
// The `docker` arguments of one preparation step (a build names its
// Dockerfile relative to its context, run from there). Pure.
std::vector<std::string> docker_args(const SetupImageCommand& command);

// The engine of one kind of setup step: one streamed run of the command, its
// output events sent to `events` as they come, bounded by `limits` and the
// cancellation. A non-zero status is a result, not an error. Nothing runs
// until the returned operation is awaited. The Docker adapter is the engine
// of every kind.
template <class Command, class Result = RunResult>
class StepEngine {
 public:
  virtual ~StepEngine() = default;
  virtual Async<Result> stream(Command command, CommandLimits limits, std::optional<CancellationToken> cancel,
                               EventSender events) const = 0;
};

// The engine of the preparation steps.
using SetupImageEngine = StepEngine<SetupImageCommand>;

struct ValidatedPinned {
  std::string reference;
};
struct ValidatedBuild {
  std::string tag;
  std::filesystem::path context;
  std::filesystem::path dockerfile;
};
using ValidatedPlan = std::variant<ValidatedPinned, ValidatedBuild>;

class [[nodiscard]] SetupPrepareError {
 public:
  enum class Kind : std::uint8_t { InvalidPlan, AssetsChanged, Cancelled, DeadlineExceeded, Engine, Failed, UnstableIdentity };
  [[nodiscard]] static SetupPrepareError invalid_plan(std::string text);
  [[nodiscard]] static SetupPrepareError assets_changed(SetupMaterializeError error);
  [[nodiscard]] static SetupPrepareError from_command(CommandError error);
  [[nodiscard]] static SetupPrepareError failed(std::string op, std::string detail);
  [[nodiscard]] static SetupPrepareError unstable(std::string reference, std::string output);
  [[nodiscard]] static SetupPrepareError cancelled() { return SetupPrepareError(Kind::Cancelled); }
  [[nodiscard]] static SetupPrepareError deadline() { return SetupPrepareError(Kind::DeadlineExceeded); }
  Kind kind() const { return kind_; }
  // The engine run's own failure, for the Engine kind.
  const std::optional<CommandError>& engine_error() const { return engine_; }
  // The display text of the kind with its details. Never fails.
  std::string message() const;

 private:
  explicit SetupPrepareError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string a_, b_;
  std::optional<CommandError> engine_;
  std::optional<SetupMaterializeError> assets_;
};

// The one step a plan prepares: the pinned pull, or the build of its
// re-verified asset directory; InvalidPlan or AssetsChanged otherwise.
[[nodiscard]] std::expected<ValidatedPlan, SetupPrepareError> validate_plan(const SetupPlan& plan);
// The trimmed identity when the bytes are exactly one "sha256:" identity;
// nothing otherwise.
std::optional<std::string> stable_identity(std::string_view bytes);
// A digest-pinned reference: name@sha256:<64 lowercase hex>, at most 512
// bytes, no whitespace or control byte, not starting with "-".
bool valid_pinned_image(std::string_view reference);

// Pulls or builds the plan's image, then reads its identity back, within one
// deadline, the cancellation and the output budget shared by both steps;
// InvalidPlan, AssetsChanged, Cancelled, DeadlineExceeded, Engine (the output
// over the budget too), Failed for a non-zero status, UnstableIdentity.
// The engine and the plan must outlive the returned operation.
// A build for `owner_registry` (a registry identifier) also carries that
// registry's own tag (`owner_image_tag`), through which its identity is read
// and by which a collection proves the image is that registry's. Builds of
// one tag in this process run one after the other, so two of them at once
// leave one image, the second built from the first's cache.
Async<std::expected<PreparedImage, SetupPrepareError>> prepare_setup_image(const SetupImageEngine& engine,
                                                                           const SetupPlan& plan,
                                                                           CancellationToken cancellation,
                                                                           EventSender events,
                                                                           std::uint64_t output_budget,
                                                                           std::chrono::nanoseconds timeout,
                                                                           std::string owner_registry = {});

// The tag that marks a built image `tag` as built for the registry
// `registry_id`: "<tag>.<registry id>"; nothing when the identifier is not a
// lower-case UUID (a tag cannot carry anything else).
std::optional<std::string> owner_image_tag(std::string_view tag, std::string_view registry_id);

}  // namespace vorn_setup
