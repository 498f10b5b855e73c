#pragma once
// The job actor's handle and messages. The job actor is the one task of the
// daemon that owns the job table; every job operation reaches it as a
// JobCommand over one bounded channel of 64, each with a one-shot reply.
// Also here: the setup-ensure events the actor writes to the registry, the
// jobs view, and the registry records the job system writes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/jobs.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::runners {
class Runners;
}

namespace vorn_service::job_api {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
template <class T>
using OneshotSender = hosket_api::async_engine::OneshotSender<T>;
using jobs::JobId;

// Commands that may wait in the actor's channel.
inline constexpr std::size_t kJobChannelCapacity = 64;

// ---- setup-ensure events ----------------------------------------------------

// One event of a setup's ensure history; the registry gives it its cursor
// and time.
struct SetupEnsureEvent {
  std::string kind;
  std::string detail;

  enum class Outcome : std::uint8_t { Succeeded, Failed, Cancelled, Superseded };

  // "setup.ensure.submitted" with "job_id={} policy={} source={}".
  static SetupEnsureEvent submitted(JobId job_id, const executors::SetupPrepareRequest& request);
  // "setup.ensure.{outcome}" with "job_id={} outcome={}".
  static SetupEnsureEvent terminal(JobId job_id, Outcome outcome);

  bool operator==(const SetupEnsureEvent&) const = default;
};

// "https", "http", "file" or "path", by the locator's beginning.
std::string_view setup_locator_source(std::string_view locator);

// ---- jobs view --------------------------------------------------------------

// Finished jobs the view lists after the active ones.
inline constexpr std::size_t kViewFinishedJobs = 20;
// The most active jobs one view lists, and the most bytes its job entries
// take, so that the view always fits in one reply frame however many jobs
// the table holds; "jobs_omitted" counts the entries left out.
inline constexpr std::size_t kViewActiveJobs = 1000;
inline constexpr std::size_t kViewJobBytes = 512 * 1024;

// The job table, the runner ledger (may be null) and the capacity as one
// JSON object with its keys in ascending order. Reads the clocks; changes
// nothing.
nlohmann::json jobs_view(const jobs::Jobs& jobs, const runners::Runners* runners);

// ---- the registry records the job system writes -----------------------------

using Reply = std::expected<void, Error>;

// What the job actor and the session recorders write through the registry
// actor. The daemon's implementation is `actor_job_registry`.
class JobRegistry {
 public:
  virtual ~JobRegistry() = default;
  // Appends the ensure jobs' audit events, in order.
  virtual Async<Reply> append_setup_ensure_events(std::vector<SetupEnsureEvent> events) = 0;
  // Records what a finished setup ensure job made.
  virtual Async<Reply> record_setup_ensure(JobId job_id, executors::SetupEnsureExecution execution) = 0;
  // Records what a finished manifest ensure made, with its recovery contract.
  virtual Async<Reply> record_manifest_ensure(JobId job_id, executors::SetupEnsureExecution execution,
                                              executors::ManifestRecoveryContract contract) = 0;
  // Opens the job's execution session on a kept setup container.
  virtual Async<Reply> begin_setup_app_task_session(JobId job_id, std::string container) = 0;
  // Opens the job's execution session on a stack's container.
  virtual Async<Reply> begin_manifest_app_task_session(JobId job_id, std::string container) = 0;
  // Closes the job's setup session with its outcome word.
  virtual Async<Reply> finish_setup_app_task_session(JobId job_id, std::string outcome) = 0;
  // Closes the job's manifest session with its outcome word.
  virtual Async<Reply> finish_manifest_app_task_session(JobId job_id, std::string outcome) = 0;
};

// The records written through the registry actor.
std::shared_ptr<JobRegistry> actor_job_registry(registry_api::RegistryActor registry);

// ---- executors and admitted requests ----------------------------------------

inline constexpr std::string_view kNoRecoveryContract = "manifest recovery contract cannot be derived";

// What the job system uses of the manifest stacks: the stack names of a
// manifest for a converge job, and the recovery contract stored with an
// ensured stack.
class ManifestPlanner {
 public:
  virtual ~ManifestPlanner() = default;
  // The names of the manifest's stacks, sorted; "manifest declares no
  // stacks" when there are none, or the load failure. Blocking.
  [[nodiscard]] virtual executors::Outcome<std::vector<std::string>> converge_stack_names(const std::filesystem::path& workspace,
                                                                            const std::string& manifest) const = 0;
  // The contract, or kNoRecoveryContract.
  [[nodiscard]] virtual executors::Outcome<executors::ManifestRecoveryContract> recovery_contract(
      const executors::ManifestEnsureJobRequest& request, const executors::SetupEnsureExecution& execution,
      JobId job_id) const = 0;
};

// The executor set handed to the actor, and the optional runner ledger.
struct SetupExecutors {
  std::shared_ptr<executors::SetupPrepareExecutor> setup_prepare;
  std::shared_ptr<executors::SetupTaskExecutor> setup_task;
  std::shared_ptr<executors::SetupAppTaskExecutor> setup_app_task;
  std::shared_ptr<executors::SetupEnsureExecutor> setup_ensure;
  std::shared_ptr<executors::ManifestEnsureExecutor> manifest_ensure;
  std::shared_ptr<executors::ManifestAppTaskExecutor> manifest_app_task;
  std::shared_ptr<runners::Runners> runners;
  // Absent: manifest ensure and converge jobs fail with the texts of a
  // contract or a stack list that cannot be had.
  std::shared_ptr<const ManifestPlanner> manifest_planner;
};

// The request of an admitted job while it waits to be launched; the
// alternative's index is the job's kind index.
struct PrepareJob {
  executors::SetupPrepareRequest request;
};
struct DeclaredTaskJob {
  executors::SetupTaskJobRequest request;
};
struct AppTaskJob {
  executors::SetupAppTaskJobRequest request;
};
struct EnsureJob {
  executors::SetupPrepareRequest request;
};
struct ManifestEnsureJob {
  executors::ManifestEnsureJobRequest request;
};
struct ManifestConvergeJob {
  executors::ManifestConvergeJobRequest request;
};
struct ManifestAppTaskJob {
  executors::ManifestAppTaskJobRequest request;
};
using SetupJobRequest = std::variant<PrepareJob, DeclaredTaskJob, AppTaskJob, EnsureJob, ManifestEnsureJob,
                                     ManifestConvergeJob, ManifestAppTaskJob>;

// One per alternative of SetupJobRequest.
enum class JobKind : std::uint8_t {
  SetupPrepare,
  SetupTask,
  SetupAppTask,
  SetupEnsure,
  ManifestEnsure,
  ManifestConverge,
  ManifestAppTask,
};

// The request's kind.
JobKind job_kind(const SetupJobRequest& request);
// "setup prepare", "setup task", ... (failure lines).
std::string_view kind_name(JobKind kind);
// "setup-prepare", ..., "manifest-ensure:{stack}", ...
std::string job_key(const SetupJobRequest& request);
// What a later submission of the same key replaces while the job waits:
// for the kinds that run a task, "task:" and the task's name, since two
// tasks are separate work the user asked for; nothing (the key itself) for
// the kinds whose newest submission is the state the user wants.
std::optional<std::string> job_lineage(const SetupJobRequest& request);
// Runner for the jobs that run a task (setup, app and manifest app tasks),
// control for every other kind.
jobs::JobClass job_class(const SetupJobRequest& request);

// ---- commands ---------------------------------------------------------------

using IdReply = OneshotSender<std::expected<JobId, Error>>;
// Success, or a failure text for the job task.
using RecordReply = OneshotSender<std::expected<void, std::string>>;

struct Submit {
  IdReply reply;
  std::string workspace, key, digest;
};
struct GetStatus {
  JobId job_id = 0;
  OneshotSender<std::expected<jobs::Job, Error>> reply;
};
struct Cancel {
  JobId job_id = 0;
  OneshotSender<std::expected<void, Error>> reply;
};
struct GetLogs {
  JobId job_id = 0;
  std::uint64_t after = 0;
  std::uint64_t limit = 0;
  OneshotSender<std::expected<jobs::LogPage, Error>> reply;
};
struct SubmitSetupPrepare {
  IdReply reply;
  executors::SetupPrepareRequest request;
};
struct SubmitSetupTask {
  IdReply reply;
  executors::SetupTaskJobRequest request;
};
struct SubmitSetupAppTask {
  IdReply reply;
  executors::SetupAppTaskJobRequest request;
};
struct SubmitSetupEnsure {
  IdReply reply;
  executors::SetupPrepareRequest request;
};
struct SubmitManifestEnsure {
  IdReply reply;
  executors::ManifestEnsureJobRequest request;
};
struct SubmitManifestConverge {
  IdReply reply;
  executors::ManifestConvergeJobRequest request;
};
struct SubmitManifestAppTask {
  IdReply reply;
  std::optional<jobs::Duration> follow_lease;
  executors::ManifestAppTaskJobRequest request;
};
struct RecordSetupEnsure {
  JobId job_id = 0;
  RecordReply reply;
  executors::SetupEnsureExecution execution;
};
struct RecordManifestEnsure {
  JobId job_id = 0;
  RecordReply reply;
  executors::SetupEnsureExecution execution;
  executors::ManifestRecoveryContract contract;
};
struct RecordConvergedStack {
  JobId job_id = 0;
  RecordReply reply;
  executors::SetupEnsureExecution execution;
  executors::ManifestRecoveryContract contract;
};
// Output lines of a job task, at most 256. `appended` is answered once every
// line is in the job's log: at once, unless the job's follower is so far
// behind that the ring would drop lines it has not read, in which case the
// lines wait until it reads on (or stops following).
struct JobOutput {
  JobId job_id = 0;
  std::vector<std::string> lines;
  std::optional<OneshotSender<std::monostate>> appended;
};
// How a job task ended: its success line or its failure text.
struct JobEnded {
  JobId job_id = 0;
  JobKind kind = JobKind::SetupPrepare;
  std::expected<std::string, std::string> outcome;
};
struct List {
  OneshotSender<std::string> reply;
};
struct Stop {
  OneshotSender<std::monostate> reply;
};

using JobCommand = std::variant<Submit, GetStatus, Cancel, GetLogs, SubmitSetupPrepare, SubmitSetupTask,
                                SubmitSetupAppTask, SubmitSetupEnsure, SubmitManifestEnsure, SubmitManifestConverge,
                                SubmitManifestAppTask, RecordSetupEnsure, RecordManifestEnsure, RecordConvergedStack,
                                JobOutput, JobEnded, List, Stop>;

using CommandSender = hosket_api::async_engine::Sender<JobCommand>;
using CommandReceiver = hosket_api::async_engine::Receiver<JobCommand>;

// ---- the handle -------------------------------------------------------------

// The job actor's handle: the sending half of its channel. Each method sends
// one command (waiting while the channel is full) and awaits the reply; a
// gone actor or a dropped reply gives ActorClosed.
class JobActor {
 public:
  // The handle over an actor's channel; see `job_channel`.
  explicit JobActor(CommandSender sender) : sender_(std::move(sender)) {}

  // A job of the control lane keyed by (workspace, key); no executor runs
  // for it.
  Async<std::expected<JobId, Error>> submit(std::string workspace, std::string key, std::string digest) const;
  // Renews the job's follow lease, then its summary (no log lines).
  Async<std::expected<jobs::Job, Error>> status(JobId job_id) const;
  // A running job is signalled and ends Cancelled once its task has ended;
  // a queued one ends Cancelled at once. Fails for an unknown or finished job.
  Async<std::expected<void, Error>> cancel(JobId job_id) const;
  // Renews the follow lease, then one page of the log from `after`.
  Async<std::expected<jobs::LogPage, Error>> logs(JobId job_id, std::uint64_t after, std::uint64_t limit) const;
  // The jobs view as compact JSON text.
  Async<std::expected<std::string, Error>> list() const;
  // Admits a setup prepare job: the id of the active job with an equal
  // request when there is one, else a new one; refused once stopping.
  Async<std::expected<JobId, Error>> submit_setup_prepare(executors::SetupPrepareRequest request) const;
  // Admits a declared-task job, as `submit_setup_prepare`.
  Async<std::expected<JobId, Error>> submit_setup_task(executors::SetupTaskJobRequest request) const;
  // Admits an app-task job, as `submit_setup_prepare`.
  Async<std::expected<JobId, Error>> submit_setup_app_task(executors::SetupAppTaskJobRequest request) const;
  // Admits a setup ensure job, as `submit_setup_prepare`; its audit events
  // are written first, and a failed write refuses it.
  Async<std::expected<JobId, Error>> submit_setup_ensure(executors::SetupPrepareRequest request) const;
  // Admits a manifest ensure job, as `submit_setup_prepare`.
  Async<std::expected<JobId, Error>> submit_manifest_ensure(executors::ManifestEnsureJobRequest request) const;
  // Admits a converge job over every stack of the manifest, as `submit_setup_prepare`.
  Async<std::expected<JobId, Error>> submit_manifest_converge(executors::ManifestConvergeJobRequest request) const;
  // Admits a manifest app-task job, as `submit_setup_prepare`; with a follow
  // lease it is cancelled once its client stops polling for that long.
  Async<std::expected<JobId, Error>> submit_manifest_app_task(std::optional<jobs::Duration> follow_lease,
                                                              executors::ManifestAppTaskJobRequest request) const;
  // Asks the actor to stop and waits for the acknowledgement: queued jobs
  // end Cancelled, running ones are cancelled and awaited. Never fails.
  Async<void> stop() const;

  // The channel's sending half; a copy keeps the actor running.
  const CommandSender& sender() const { return sender_; }

 private:
  CommandSender sender_;
};

// The actor's channel (capacity 64): the handle and the receiving end.
std::pair<JobActor, CommandReceiver> job_channel();

// The body of the actor task; returns when the actor has ended (after a
// stop, or at once when every sender is gone). `sender` is a clone of the
// actor's own sender, handed to job tasks.
Async<void> job_actor(jobs::Jobs jobs, CommandReceiver commands, SetupExecutors executors, CommandSender sender,
                      registry_api::RegistryActor registry);
// The same with the registry records written through `records`.
Async<void> job_actor_with_records(jobs::Jobs jobs, CommandReceiver commands, SetupExecutors executors,
                                   CommandSender sender, registry_api::RegistryActor registry,
                                   std::shared_ptr<JobRegistry> records);

// The actor started as a task of the current runtime. Stop it with
// `co_await handle.stop()` and then await `task.join()`.
struct SpawnedJobActor {
  JobActor handle;
  hosket_api::async_engine::Task<void> task;
};
// `job_actor` on a new channel, with the records written through `registry`.
SpawnedJobActor spawn_job_actor(jobs::Jobs jobs, SetupExecutors executors, registry_api::RegistryActor registry);
// The same with the records written through `records` (null: through `registry`).
SpawnedJobActor spawn_job_actor_with_records(jobs::Jobs jobs, SetupExecutors executors,
                                             registry_api::RegistryActor registry,
                                             std::shared_ptr<JobRegistry> records);

}  // namespace vorn_service::job_api
