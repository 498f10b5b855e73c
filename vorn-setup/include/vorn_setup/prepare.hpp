#pragma once
// Image preparation: a pinned image is pulled, an inline Dockerfile is built
// from its re-verified asset directory on the tag "vorn-setup:" and the
// content digest, and in both cases the image identity is read back from the
// engine. Every step is bounded by one deadline, the caller's cancellation
// and one output budget shared by all steps.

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
using vorn_engine::CommandResult;
using vorn_engine::DockerEngine;
using vorn_engine::EventSender;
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
};
struct SetupImageInspect {
  std::string reference;
};
using SetupImageCommand = std::variant<SetupImagePull, SetupImageBuild, SetupImageInspect>;
std::vector<std::string> docker_args(const SetupImageCommand& command);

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
  std::string message() const;

 private:
  explicit SetupPrepareError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string a_, b_;
  std::optional<CommandError> engine_;
  std::optional<SetupMaterializeError> assets_;
};

[[nodiscard]] std::expected<ValidatedPlan, SetupPrepareError> validate_plan(const SetupPlan& plan);
// The trimmed identity when the bytes are exactly one "sha256:" identity.
std::optional<std::string> stable_identity(std::string_view bytes);
// A digest-pinned reference: name@sha256:<64 lowercase hex>, at most 512
// bytes, no whitespace or control byte, not starting with "-".
bool valid_pinned_image(std::string_view reference);

Async<std::expected<PreparedImage, SetupPrepareError>> prepare_setup_image(DockerEngine engine, const SetupPlan& plan,
                                                                           CancellationToken cancellation,
                                                                           EventSender events,
                                                                           std::uint64_t output_budget,
                                                                           std::chrono::nanoseconds timeout);

}  // namespace vorn_setup
