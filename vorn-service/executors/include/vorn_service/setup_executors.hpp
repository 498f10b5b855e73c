#pragma once
// The Docker-backed setup executors: prepare a setup's image, ensure its
// application container, prove an existing one (adoption), and run a
// declared task in a fresh container or inside the managed container. Each
// plans the setup again within the job's deadline and cancellation, bridges
// Docker's streamed output into the job log through a forwarder task, and
// returns one summary or one failure text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_setup/docker_steps.hpp"
#include "vorn_setup/ensure.hpp"

namespace vorn_service::executors {

// The bounded channel between the Docker steps and the log forwarder.
inline constexpr std::size_t kSetupEventCapacity = 16;
// The largest log line is 2048 bytes with its prefix.
inline constexpr std::size_t kEngineLogLineBytes = 2048;

// A run's output chunks as job log records: one record per line of each
// stream, "[stdout] " or "[stderr] " in front and the line ending kept, so
// that a follower can tell every line's stream from the record alone. The
// start of a line waits for its end across chunks; a line longer than a
// record is cut on character boundaries into records that each carry the
// prefix (no line ending is added). Bytes that are not UTF-8 become U+FFFD.
class EngineLogLines {
 public:
  // The records the chunk completes, in order.
  std::vector<std::string> take(vorn_engine::EngineEvent event);
  // The unfinished line of `stream` as records; none when nothing waits.
  std::vector<std::string> finish(vorn_engine::OutputStream stream);

 private:
  void complete(std::size_t stream, std::string_view bytes, std::vector<std::string>& out) const;
  std::string pending_[2];
};

// Writes the records one event completes to the job's log.
Async<Outcome<void>> forward_engine_event(const LogSender& log, EngineLogLines& lines, vorn_engine::EngineEvent event);
// Writes what is left of each stream's last line, stdout first.
Async<Outcome<void>> finish_engine_lines(const LogSender& log, EngineLogLines& lines);

// The daemon's registry as the owner of what its ensures make: its
// identifier labels what they create, and its records say what it has
// taken over.
class RegistryEnsureOwner final : public vorn_setup::SetupEnsureOwner {
 public:
  // An owner whose identifier is already known; `of` reads it.
  RegistryEnsureOwner(std::string registry_id, registry_api::RegistryActor registry)
      : registry_id_(std::move(registry_id)), registry_(std::move(registry)) {}
  // The owner for this registry, or why its identifier could not be read.
  static Async<Outcome<RegistryEnsureOwner>> of(registry_api::RegistryActor registry);
  // The identifier it was made with.
  const std::string& registry_id() const override { return registry_id_; }
  // Whether the registry holds a record of the container or volume `name`;
  // the registry's failure as its display text.
  Async<std::expected<bool, std::string>> records(Object object, std::string name) const override;
  // Records the images it builds as a setup's images of `workspace`.
  void record_setup_images_of(std::string workspace) { image_workspace_ = std::move(workspace); }
  // The built image's record, when it records setup images.
  Async<std::expected<void, std::string>> built(vorn_setup::PreparedImage image) const override;
  // Records the container a setup ensure of `plan` is about to create, as
  // its success would record it.
  void record_setup_container_of(std::string generation, std::string workspace) {
    container_generation_ = std::move(generation);
    image_workspace_ = std::move(workspace);
  }
  // Records the container and the volumes a manifest ensure of `stack` is
  // about to create, as its success would record them: the container as
  // "<kind>:<stack>:<name>" of `generation`, a volume as its entry of
  // `volumes` (a volume not among them is not recorded), and an image it
  // builds as "manifest-image:<id>" of `stack`.
  void record_manifest_objects_of(std::string kind, std::string stack, std::string generation, std::string workspace,
                                  std::vector<executors::ManifestVolumeResource> volumes) {
    manifest_images_ = true;
    container_kind_ = std::move(kind);
    container_stack_ = std::move(stack);
    container_generation_ = std::move(generation);
    container_workspace_ = std::move(workspace);
    volumes_ = std::move(volumes);
  }
  // The object's record before its create, when this owner records such
  // objects.
  Async<std::expected<void, std::string>> creating(Object object, std::string name) const override;

 private:
  std::string registry_id_;
  registry_api::RegistryActor registry_;
  std::optional<std::string> image_workspace_;
  std::optional<std::string> container_generation_;
  std::string container_kind_ = "setup-container";
  std::string container_stack_ = "setup";
  std::optional<std::string> container_workspace_;
  std::vector<executors::ManifestVolumeResource> volumes_;
  bool manifest_images_ = false;
};

// Records a built setup image of `workspace` in `registry`; a pulled image
// is the document's and is not recorded here. The registry's failure as its
// display text.
Async<std::expected<void, std::string>> record_built_setup_image(const registry_api::RegistryActor& registry,
                                                                 const vorn_setup::PreparedImage& image,
                                                                 std::string workspace);

class DockerSetupPrepareExecutor final : public SetupPrepareExecutor {
 public:
  // Plans setups from `state_dir` and builds on the default engine.
  explicit DockerSetupPrepareExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  // One whose builds carry `registry`'s tag and go on its record.
  DockerSetupPrepareExecutor(std::filesystem::path state_dir, registry_api::RegistryActor registry)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()), registry_(std::move(registry)) {}
  // Builds or finds the setup's image: "prepared <reference> as <image id>",
  // or the planning, deadline, cancellation, build or log failure text.
  Async<Outcome<std::string>> execute(SetupPrepareRequest request, const CancellationToken& token,
                                      const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
  std::optional<registry_api::RegistryActor> registry_;
};

class DockerSetupEnsureExecutor final : public SetupEnsureExecutor {
 public:
  // `registry` is the daemon's: it owns the containers this executor makes.
  DockerSetupEnsureExecutor(std::filesystem::path state_dir, registry_api::RegistryActor registry)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()), registry_(std::move(registry)) {}
  // Prepares the image, then creates or keeps the application container,
  // half of the output budget each (a budget below 2 is refused). Refuses a
  // result whose image is not the prepared one.
  Async<Outcome<SetupEnsureExecution>> execute(SetupPrepareRequest request, const CancellationToken& token,
                                               const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
  registry_api::RegistryActor registry_;
};

class DockerSetupAdoptExecutor final : public SetupAdoptExecutor {
 public:
  // Plans setups from `state_dir` and inspects on the default engine.
  explicit DockerSetupAdoptExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  // Proves that the existing container is the one this setup makes, and
  // changes nothing; refuses an unconfirmed request, a budget below 2 and a
  // container whose image is not the prepared one.
  Async<Outcome<SetupEnsureExecution>> execute(SetupAdoptRequest request, const CancellationToken& token,
                                               const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
};

class DockerSetupTaskExecutor final : public SetupTaskExecutor {
 public:
  // Plans setups from `state_dir` and runs on the default engine.
  explicit DockerSetupTaskExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  // One whose builds carry `registry`'s tag and go on its record.
  DockerSetupTaskExecutor(std::filesystem::path state_dir, registry_api::RegistryActor registry)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()), registry_(std::move(registry)) {}
  // Prepares the image and runs the declared task in a fresh container, half
  // of the output budget each (a budget below 2 is refused); the task's own
  // failure is its message.
  Async<Outcome<std::string>> execute(SetupTaskJobRequest request, const CancellationToken& token,
                                      const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
  std::optional<registry_api::RegistryActor> registry_;
};

class DockerSetupAppTaskExecutor final : public SetupAppTaskExecutor {
 public:
  // Plans setups from `state_dir` and runs on the default engine.
  explicit DockerSetupAppTaskExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  // Runs the declared task inside the running managed container, once its
  // ownership is proven; `recorder` records the exec's start and outcome. A
  // cancelled or timed-out exec fails as "completion is unknown".
  Async<Outcome<std::string>> execute(SetupAppTaskJobRequest request, const CancellationToken& token,
                                      const LogSender& log,
                                      std::shared_ptr<SetupAppTaskSessionRecorder> recorder) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
};

}  // namespace vorn_service::executors
