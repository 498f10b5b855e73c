#pragma once
// The daemon's app-task session recorders: while an app task runs inside a
// kept application container the registry holds an execution session for
// it, so that collection never removes a container in use. The executors get
// these through the recorder interfaces and never talk to the registry
// themselves.

#include <memory>
#include <string>
#include <vector>

#include "vorn_service/executors.hpp"
#include "vorn_service/job_api.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::job_support {

using executors::Async;

inline constexpr std::string_view kSessionStartFailed = "registry session start failed";
inline constexpr std::string_view kSessionFinishFailed = "registry session finish failed";

class ActorSetupAppTaskSessionRecorder final : public executors::SetupAppTaskSessionRecorder {
 public:
  // Records the sessions of job `job_id` through `records` (null: every
  // call fails).
  ActorSetupAppTaskSessionRecorder(std::shared_ptr<job_api::JobRegistry> records, jobs::JobId job_id)
      : records_(std::move(records)), job_id_(job_id) {}

  // Opens the job's session on `container`; kSessionStartFailed otherwise.
  Async<executors::Outcome<void>> begin(std::string container) override;
  // Closes it with `outcome`; kSessionFinishFailed otherwise.
  Async<executors::Outcome<void>> finish(std::string outcome) override;

 private:
  std::shared_ptr<job_api::JobRegistry> records_;
  jobs::JobId job_id_;
};

class ActorManifestAppTaskSessionRecorder final : public executors::ManifestAppTaskSessionRecorder {
 public:
  // `run` is the job's runner context, or null.
  ActorManifestAppTaskSessionRecorder(std::shared_ptr<const executors::RunContext> run,
                                      registry_api::RegistryActor registry,
                                      std::shared_ptr<job_api::JobRegistry> records, jobs::JobId job_id)
      : run_(std::move(run)), registry_(std::move(registry)), records_(std::move(records)), job_id_(job_id) {}

  // Opens the job's session on `container`; kSessionStartFailed otherwise.
  Async<executors::Outcome<void>> begin(std::string container) override;
  // Closes it with `outcome`; kSessionFinishFailed otherwise.
  Async<executors::Outcome<void>> finish(std::string outcome) override;
  // The runner context it was made with, or null.
  const executors::RunContext* run_context() const override { return run_.get(); }
  // Stops the stack's retired containers in the workspace other than
  // `in_use`; log lines for each stopped, then each that failed. Never fails.
  Async<std::vector<std::string>> stop_retired_generations(std::string workspace, std::string stack,
                                                           std::string in_use) override;

 private:
  std::shared_ptr<const executors::RunContext> run_;
  registry_api::RegistryActor registry_;
  std::shared_ptr<job_api::JobRegistry> records_;
  jobs::JobId job_id_;
};

}  // namespace vorn_service::job_support
