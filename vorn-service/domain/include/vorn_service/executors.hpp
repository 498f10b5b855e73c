#pragma once
// The executor interfaces: everything the daemon does to Docker for a job, a
// doctor request, a setup reconciliation or the start-up recovery of manifest
// stacks goes through these abstract types. The job system, the connection
// handler and the recovery hold the interfaces only; the Docker
// implementations live elsewhere and are created once at daemon start.
//
// Conventions shared by every interface:
// - no data of its own; used through shared handles; one instance serves any
//   number of concurrent calls, so shared state must be safe for that;
// - every operation except `run_context` is a coroutine that does its work
//   when awaited; dropping it abandons the work;
// - failures cross as one line of English text (`Failure`), never an error
//   type;
// - the cancellation token is the job's; every line sent on the log sender
//   becomes a line of the job's log.
//
// References passed to an operation must outlive the await of its result
// (callers await at once).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_core/manifest.hpp"
#include "vorn_manifest/runtime.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_setup {
struct SetupPlan;
}

namespace vorn_service::dispatch {
struct DockerDoctorReport;
}

namespace vorn_service::registry_api {
class RegistryActor;
}

namespace vorn_service::executors {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
using hosket_api::async_engine::CancellationToken;

// One line of English text naming the executor first.
using Failure = std::string;
template <class T>
using Outcome = std::expected<T, Failure>;

// The sending half of a job's bounded channel of log lines.
using LogSender = hosket_api::async_engine::Sender<std::string>;

// The acquisition policy of a setup document: refresh it online, or use the
// cached copy only.
using SetupPolicy = wire::SetupPolicy;

// ---- request records (handed to `execute` by value) -------------------------

// Setup prepare and setup ensure jobs.
struct SetupPrepareRequest {
  std::filesystem::path workspace;
  std::string setup_config;  // the setup document locator
  SetupPolicy policy = SetupPolicy::Refresh;
  std::chrono::nanoseconds deadline{0};  // relative; made absolute when the executor starts
  std::uint64_t output_limit = 0;        // bytes
  bool operator==(const SetupPrepareRequest&) const = default;
};

// Setup task jobs (a declared task in a fresh container).
struct SetupTaskJobRequest {
  std::filesystem::path workspace;
  std::string setup_config;
  SetupPolicy policy = SetupPolicy::Refresh;
  std::string task;  // the declared task name
  std::chrono::nanoseconds deadline{0};
  std::uint64_t output_limit = 0;
  bool operator==(const SetupTaskJobRequest&) const = default;
};

// Setup app-task jobs (a task inside the managed container); same shape.
struct SetupAppTaskJobRequest {
  std::filesystem::path workspace;
  std::string setup_config;
  SetupPolicy policy = SetupPolicy::Refresh;
  std::string task;
  std::chrono::nanoseconds deadline{0};
  std::uint64_t output_limit = 0;
  bool operator==(const SetupAppTaskJobRequest&) const = default;
};

struct SetupAdoptRequest {
  std::filesystem::path workspace;
  std::string setup_config;
  SetupPolicy policy = SetupPolicy::Refresh;
  std::chrono::nanoseconds deadline{0};
  std::uint64_t output_limit = 0;
  bool confirmed = false;  // the caller confirmed the adoption
  bool operator==(const SetupAdoptRequest&) const = default;
};

struct ManifestEnsureJobRequest {
  std::filesystem::path workspace;
  std::string manifest;  // the manifest file path relative to the workspace
  std::string stack;
  std::chrono::nanoseconds deadline{0};
  std::uint64_t output_limit = 0;
  bool operator==(const ManifestEnsureJobRequest&) const = default;
};

struct ManifestConvergeJobRequest {
  std::filesystem::path workspace;
  std::string manifest;
  std::chrono::nanoseconds deadline{0};
  std::uint64_t output_limit = 0;
  bool operator==(const ManifestConvergeJobRequest&) const = default;
};

struct ManifestAppTaskJobRequest {
  std::filesystem::path workspace;
  std::string manifest;
  std::string stack;
  std::string task;
  std::chrono::nanoseconds deadline{0};
  std::uint64_t output_limit = 0;
  // Set by the daemon, not by a client: the job has a follow lease, so a
  // live client reads its output as it comes (the log holds it back rather
  // than drop what that client has not read), and the output limit bounds
  // only what the run keeps for its failure text.
  bool followed = false;
  bool operator==(const ManifestAppTaskJobRequest&) const = default;
};

// ---- result records ---------------------------------------------------------

// A resource the registry records for an ensured setup or stack.
struct SetupEnsureResource {
  std::string id;
  std::string name;
  std::string stack;
  std::string generation;
  std::string workspace;
  bool operator==(const SetupEnsureResource&) const = default;
};

// The application image; same shape as the container resource.
struct SetupEnsureImageResource {
  std::string id;
  std::string name;
  std::string stack;
  std::string generation;
  std::string workspace;
  bool operator==(const SetupEnsureImageResource&) const = default;
};

// A named volume of a manifest stack, as the stack plan names it.
using ManifestVolumeResource = vorn_manifest::ManifestVolumeResource;

// The success value of the setup ensure, manifest ensure and setup adopt
// executors.
struct SetupEnsureExecution {
  std::string summary;  // the job's success line, e.g. "ensured {} as {}"
  SetupEnsureResource container;
  SetupEnsureImageResource image;
  std::vector<ManifestVolumeResource> volumes;  // empty for setups
  // Whether the ensured manifest stack asked to be started with the daemon;
  // the recovery contract is derived from it. Always false for setups.
  bool autostart = false;
  bool operator==(const SetupEnsureExecution&) const = default;
};

// What the start-up recovery of an ensured manifest stack may rely on.
struct ManifestRecoveryContract {
  std::string resource_id;
  std::string name;  // the container name
  std::string workspace;
  std::string stack;
  std::string generation;
  std::string manifest;
  std::string image_identity;  // "sha256:" and 64 lowercase hexadecimal digits
  std::string intent_id;
  bool guest = false;
  bool autostart = false;
  bool operator==(const ManifestRecoveryContract&) const = default;
};

// One inspected setup container.
struct SetupReconcileObserved {
  std::string name;  // as Docker reports it, with its leading "/"
  std::string image;
  std::string setup_managed;
  std::string setup_content_sha256;
  std::string setup_container;
  bool running = false;
  bool operator==(const SetupReconcileObserved&) const = default;
};

// The runner context of a job on a runner slot: the run's ledger record as
// the ledger's `begin` returned it, the ledger and the run's activity record.
// Defined beside the runner ledger (vorn_service/run_context.hpp).
struct RunContext;

// ---- session recorders ------------------------------------------------------

class SetupAppTaskSessionRecorder {
 public:
  virtual ~SetupAppTaskSessionRecorder() = default;
  // Opens the app-task session of the job on `container`.
  virtual Async<Outcome<void>> begin(std::string container) = 0;
  // Closes it with the executor's outcome word.
  virtual Async<Outcome<void>> finish(std::string outcome) = 0;
};

class ManifestAppTaskSessionRecorder {
 public:
  virtual ~ManifestAppTaskSessionRecorder() = default;
  virtual Async<Outcome<void>> begin(std::string container) = 0;
  virtual Async<Outcome<void>> finish(std::string outcome) = 0;
  // The job's runner context, or null; owned by the recorder.
  virtual const RunContext* run_context() const = 0;
  // Stops running containers of the stack's retired generations, but never
  // `in_use`, the container the task is to run in (a finished workspace's
  // container is collectable too, and a task may still run in it); every
  // problem becomes a line for the job's log. Never fails.
  virtual Async<std::vector<std::string>> stop_retired_generations(std::string workspace, std::string stack,
                                                                   std::string in_use) = 0;
};

// ---- executors of jobs ------------------------------------------------------

class SetupPrepareExecutor {
 public:
  virtual ~SetupPrepareExecutor() = default;
  // Resolves to the job's summary line.
  virtual Async<Outcome<std::string>> execute(SetupPrepareRequest request, const CancellationToken& token,
                                              const LogSender& log) = 0;
};

class SetupTaskExecutor {
 public:
  virtual ~SetupTaskExecutor() = default;
  virtual Async<Outcome<std::string>> execute(SetupTaskJobRequest request, const CancellationToken& token,
                                              const LogSender& log) = 0;
};

class SetupAppTaskExecutor {
 public:
  virtual ~SetupAppTaskExecutor() = default;
  virtual Async<Outcome<std::string>> execute(SetupAppTaskJobRequest request, const CancellationToken& token,
                                              const LogSender& log,
                                              std::shared_ptr<SetupAppTaskSessionRecorder> recorder) = 0;
};

class SetupEnsureExecutor {
 public:
  virtual ~SetupEnsureExecutor() = default;
  virtual Async<Outcome<SetupEnsureExecution>> execute(SetupPrepareRequest request, const CancellationToken& token,
                                                       const LogSender& log) = 0;
};

class ManifestEnsureExecutor {
 public:
  virtual ~ManifestEnsureExecutor() = default;
  // `registry` is the daemon's registry actor handle (registry_api.hpp).
  virtual Async<Outcome<SetupEnsureExecution>> execute(ManifestEnsureJobRequest request,
                                                       const CancellationToken& token, const LogSender& log,
                                                       registry_api::RegistryActor registry) = 0;
};

class ManifestAppTaskExecutor {
 public:
  virtual ~ManifestAppTaskExecutor() = default;
  virtual Async<Outcome<std::string>> execute(ManifestAppTaskJobRequest request, const CancellationToken& token,
                                              const LogSender& log,
                                              std::shared_ptr<ManifestAppTaskSessionRecorder> recorder) = 0;
};

// Called by the connection handler's setup adoption, not by a job.
class SetupAdoptExecutor {
 public:
  virtual ~SetupAdoptExecutor() = default;
  virtual Async<Outcome<SetupEnsureExecution>> execute(SetupAdoptRequest request, const CancellationToken& token,
                                                       const LogSender& log) = 0;
};

// ---- executors of the connection handler and the recovery -------------------

class DoctorExecutor {
 public:
  virtual ~DoctorExecutor() = default;
  // The engine part of the doctor report (vorn_service/dispatch.hpp); every
  // failure is a status of the report.
  virtual Async<dispatch::DockerDoctorReport> doctor() = 0;
};

class SetupReconcileExecutor {
 public:
  virtual ~SetupReconcileExecutor() = default;
  // The container of that name, none when Docker has no such container, or a
  // failure text.
  virtual Async<Outcome<std::optional<SetupReconcileObserved>>> inspect(std::string name) = 0;
};

class ManifestRecoveryExecutor {
 public:
  virtual ~ManifestRecoveryExecutor() = default;
  // Proves that the container is exactly the one the plan derives for the
  // recorded image identity.
  virtual Async<Outcome<void>> verify_profile(std::shared_ptr<const vorn_setup::SetupPlan> plan,
                                              std::string image_identity, std::string container_name) = 0;
  virtual Async<Outcome<std::optional<SetupReconcileObserved>>> inspect(std::string name) = 0;
  virtual Async<Outcome<void>> start(std::string name) = 0;
};

}  // namespace vorn_service::executors
