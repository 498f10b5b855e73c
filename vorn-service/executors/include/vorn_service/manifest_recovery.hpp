#pragma once
// Start-up recovery of manifest stacks: the recovery contract an ensure
// leaves behind, its reader, the classification of an inspected container,
// the Docker executor that proves, inspects and starts the exact recorded
// container, and the run that the daemon awaits once before it accepts
// connections. Recovery never creates, recreates or removes a container;
// anything that does not prove out is only reported as a registry event.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/manifest_executors.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_setup/ensure.hpp"

namespace vorn_service::manifest_recovery {

using executors::ManifestRecoveryContract;
using executors::Outcome;

inline constexpr std::chrono::seconds kRecoveryBudget{20};
inline constexpr std::uint64_t kRecoveryPlanOutputLimit = 4096;
inline constexpr std::uint64_t kProofOutputBudget = 524'288;
inline constexpr std::chrono::seconds kProofDuration{3};
inline constexpr std::size_t kProofEventCapacity = 32;

// The contract of a finished ensure of `request`'s stack, its intent
// "job-<job_id>"; refused when the execution is not that stack's managed
// container (or guest) with a digest generation and an image identity.
Outcome<ManifestRecoveryContract> manifest_recovery_contract(const executors::ManifestEnsureJobRequest& request,
                                                            const executors::SetupEnsureExecution& execution,
                                                            std::uint64_t job_id);
// A stored contract (JSON, version 2) read back with the same checks as it
// was made with; nothing for any field missing, oversized or malformed.
std::optional<ManifestRecoveryContract> parse_manifest_recovery_contract(std::string_view text);
// "running", "stopped", or nothing when the observation is not the exact
// recorded container.
std::optional<std::string> classify_manifest_recovery_observation(const ManifestRecoveryContract& contract,
                                                                   const executors::SetupReconcileObserved& observed);

// Proves that the recorded container is exactly the one the plan creates
// with the recorded image: its name is derived again, then it is adopted
// (inspected and verified, never created or started) through `engine`
// within the proof's own budget and duration. Nothing, or the failure text.
// The engine must outlive the returned operation.
executors::Async<Outcome<void>> verify_recovery_profile(const vorn_setup::SetupEnsureEngine& engine,
                                                        std::shared_ptr<const vorn_setup::SetupPlan> plan,
                                                        std::string image_identity, std::string container_name);

class DockerManifestRecoveryExecutor final : public executors::ManifestRecoveryExecutor {
 public:
  // Works through the default engine handle, `DockerEngine::docker`.
  DockerManifestRecoveryExecutor() : engine_(vorn_engine::DockerEngine::docker()) {}
  // Works through `engine` instead.
  explicit DockerManifestRecoveryExecutor(vorn_engine::DockerEngine engine) : engine_(std::move(engine)) {}
  // `verify_recovery_profile` on this executor's engine.
  executors::Async<Outcome<void>> verify_profile(std::shared_ptr<const vorn_setup::SetupPlan> plan,
                                                 std::string image_identity, std::string container_name) override;
  // The container of that name, none when Docker has none, or "manifest
  // recovery inspect failed".
  executors::Async<Outcome<std::optional<executors::SetupReconcileObserved>>> inspect(std::string name) override;
  // `docker container start` within the inspection's bounds; "manifest
  // recovery start failed" for any failure or non-zero status.
  executors::Async<Outcome<void>> start(std::string name) override;

 private:
  vorn_engine::DockerEngine engine_;
};

// Plans, proves and starts the stacks recorded for autostart; the result is
// the error of a failed registry command.
executors::Async<std::expected<void, vorn_service::Error>> recover_manifest_startup(
    executors::ManifestPlanContext context, std::shared_ptr<executors::ManifestRecoveryExecutor> executor,
    registry_api::RegistryActor registry, std::chrono::nanoseconds budget = kRecoveryBudget);

}  // namespace vorn_service::manifest_recovery
