/*
 * Carries the checked tool requests to the daemon and brings back its replies. Most methods unpack
 * a request into one call on `client_` and pass that to `run`, which yields the result or the
 * error the method returns. The methods that apply, stop or repair something reduce their reply to
 * a pair of flags through `flags_of`, and `setup_plan` works in this process without calling the
 * client. Arguments are not checked again here, so requests have to come through the argument
 * checks first.
 */
#include "vorn_service/mcp/backend.hpp"

#include <utility>

namespace vorn_service::mcp::backend {

namespace {

// The applies, the retired stop and the repair were confirmed by the tool's
// own check before they got here.
constexpr bool kConfirmed = true;

// Lets methods with different reply types share the same error path: an error is moved through
// unchanged, and `pick` runs only on a real reply. The two members of `Flags` mean something
// different for each tool, so the order chosen in `pick` must match the renderer used for that
// tool.
template <class Reply, class Pick>
Result<Flags> flags_of(Result<Reply> reply, Pick pick) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return pick(*reply);
}

}  // namespace

// `client_` reads the parameter before `state_dir_` moves from it. Members are initialized in the
// order the class declares them, not in the order of this list, so `client_` has to stay declared
// ahead of `state_dir_`; otherwise it would be built from a moved-from path. The directory is kept
// as well because `setup_plan` needs it.
DaemonBackend::DaemonBackend(std::filesystem::path state_dir, hosket_api::async_engine::Runtime& runtime,
                             std::function<bool()> stop)
    : client_(state_dir), state_dir_(std::move(state_dir)), runtime_(runtime), stop_(std::move(stop)) {}

Result<client::Status> DaemonBackend::status() const { return run(client_.status()); }

// Returns the reply as generic JSON, where the neighbouring reads return a typed record.
Result<nlohmann::json> DaemonBackend::jobs() const { return run(client_.jobs()); }

Result<client::DoctorReport> DaemonBackend::doctor() const { return run(client_.doctor()); }

Result<client::RegistryResourcePage> DaemonBackend::registry_resources(std::uint64_t after,
                                                                       std::uint32_t limit) const {
  return run(client_.registry_resources(after, limit));
}

Result<wire::SetupEnsureEventPageReply> DaemonBackend::setup_ensure_events(std::uint64_t after,
                                                                           std::uint32_t limit) const {
  return run(client_.setup_ensure_events(after, limit));
}

Result<wire::SetupGcPreviewReply> DaemonBackend::setup_gc_preview(std::filesystem::path workspace,
                                                                  std::uint64_t after, std::uint32_t limit) const {
  return run(client_.setup_gc_preview(std::move(workspace), after, limit));
}

Result<wire::ManifestVolumePreviewReply> DaemonBackend::manifest_volume_gc_preview(std::filesystem::path workspace,
                                                                                   std::uint64_t after,
                                                                                   std::uint32_t limit) const {
  return run(client_.manifest_volume_gc_preview(std::move(workspace), after, limit));
}

// The first flag is `removed` and the second `reconciled_missing`, the order that
// `setup_gc_apply_json` writes. The release apply and the setup collection apply below keep the
// same order.
Result<Flags> DaemonBackend::manifest_volume_gc_apply(std::filesystem::path workspace, std::string token) const {
  return flags_of(run(client_.manifest_volume_gc_apply(std::move(workspace), std::move(token), kConfirmed)),
                  [](const wire::ManifestVolumeApplyReply& r) { return Flags{r.removed, r.reconciled_missing}; });
}

Result<wire::ManifestVolumePreviewReply> DaemonBackend::manifest_volume_release_preview(
    std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit) const {
  return run(client_.manifest_volume_release_preview(std::move(workspace), after, limit));
}

// Shares the reply type of the collection apply, so calling the wrong one of the two client
// methods would still compile; the method name is the only difference.
Result<Flags> DaemonBackend::manifest_volume_release_apply(std::filesystem::path workspace, std::string token) const {
  return flags_of(run(client_.manifest_volume_release_apply(std::move(workspace), std::move(token), kConfirmed)),
                  [](const wire::ManifestVolumeApplyReply& r) { return Flags{r.removed, r.reconciled_missing}; });
}

Result<wire::SetupReconcilePreviewReply> DaemonBackend::setup_reconcile_preview(std::filesystem::path workspace,
                                                                                std::uint64_t after,
                                                                                std::uint32_t limit) const {
  return run(client_.setup_reconcile_preview(std::move(workspace), after, limit));
}

// Here the pair means repaired and already repaired, so it belongs to
// `setup_reconcile_repair_missing_json` and would get wrong labels from the renderer of the
// applies.
Result<Flags> DaemonBackend::setup_reconcile_repair_missing(std::filesystem::path workspace, std::string token) const {
  return flags_of(run(client_.setup_reconcile_repair_missing(std::move(workspace), std::move(token), kConfirmed)),
                  [](const wire::SetupReconcileRepairReply& r) { return Flags{r.repaired, r.already_repaired}; });
}

Result<Flags> DaemonBackend::setup_gc_apply(std::filesystem::path workspace, std::string token) const {
  return flags_of(run(client_.setup_gc_apply(std::move(workspace), std::move(token), kConfirmed)),
                  [](const wire::SetupGcApplyReply& r) { return Flags{r.removed, r.reconciled_missing}; });
}

// The pair means stopped and already stopped, for `setup_stop_retired_json`.
Result<Flags> DaemonBackend::setup_stop_retired(std::filesystem::path workspace, std::string token) const {
  return flags_of(run(client_.setup_stop_retired(std::move(workspace), std::move(token), kConfirmed)),
                  [](const wire::SetupRetiredStopReply& r) { return Flags{r.stopped, r.already_stopped}; });
}

// `setup_done_arguments` returns a workspace only when `confirm` was true, which is what the
// constant passed here stands on. The reply is returned whole, not reduced to flags.
Result<wire::SetupDoneReply> DaemonBackend::setup_done(std::filesystem::path workspace) const {
  return run(client_.setup_done(std::move(workspace), kConfirmed));
}

// Passes on the flag of the request instead of `kConfirmed`, so a request built without
// `setup_adopt_arguments` carries whatever its own flag says.
Result<bool> DaemonBackend::setup_adopt(executors::SetupAdoptRequest r) const {
  return run(client_.setup_adopt(std::move(r.workspace), std::move(r.setup_config), r.policy, r.deadline,
                                 r.output_limit, r.confirmed));
}

Result<client::JobStatus> DaemonBackend::job_status(std::uint64_t job_id) const {
  return run(client_.job_status(job_id));
}

Result<client::JobLogPage> DaemonBackend::job_logs(std::uint64_t job_id, std::uint64_t after,
                                                   std::uint32_t limit) const {
  return run(client_.job_logs(job_id, after, limit));
}

Result<void> DaemonBackend::cancel_job(std::uint64_t job_id) const { return run(client_.cancel_job(job_id)); }

Result<vorn_setup::SetupPlan> DaemonBackend::setup_plan(std::string workspace, std::string locator,
                                                        SetupPolicy policy) const {
  vorn_setup::SetupPlanRequest request;
  // Copied, not moved, because the backend keeps the directory for later plans; the other fields
  // belong to this call and are moved.
  request.state_dir = state_dir_;
  request.workspace = std::move(workspace);
  request.config_locator = std::move(locator);
  // Translates between two separate enumerations. A policy other than `Offline` becomes the online
  // one, so a third policy value would need its own case here.
  request.policy = policy == SetupPolicy::Offline ? vorn_setup::SetupAcquisitionPolicy::OfflineCacheOnly
                                                  : vorn_setup::SetupAcquisitionPolicy::OnlineRefresh;
  auto plan = run(vorn_setup::plan_setup(std::move(request)));
  // The original error is replaced by a protocol error with a fixed text, so the caller learns
  // that planning failed but not why. The client calls in this class pass their errors on
  // unchanged.
  if (!plan) return std::unexpected(Error::protocol("setup plan failed"));
  return std::move(*plan);
}

Result<std::uint64_t> DaemonBackend::submit_setup_prepare(executors::SetupPrepareRequest r) const {
  return run(client_.submit_setup_prepare(std::move(r.workspace), std::move(r.setup_config), r.policy, r.deadline,
                                          r.output_limit));
}

// Takes the same request type as prepare, so the compiler cannot catch a mix-up of the two; the
// client method alone decides which job is submitted.
Result<std::uint64_t> DaemonBackend::submit_setup_ensure(executors::SetupPrepareRequest r) const {
  return run(client_.submit_setup_ensure(std::move(r.workspace), std::move(r.setup_config), r.policy, r.deadline,
                                         r.output_limit));
}

Result<std::uint64_t> DaemonBackend::submit_manifest_ensure(executors::ManifestEnsureJobRequest r) const {
  // The client takes the stack ahead of the manifest, while `ManifestAppTaskJobRequest` lists the
  // manifest first. Keep the names and positions in step when changing this call.
  return run(client_.submit_manifest_ensure(std::move(r.workspace), std::move(r.stack), std::move(r.manifest),
                                            r.deadline, r.output_limit));
}

Result<std::uint64_t> DaemonBackend::submit_manifest_converge(executors::ManifestConvergeJobRequest r) const {
  return run(client_.submit_manifest_converge(std::move(r.workspace), std::move(r.manifest), r.deadline,
                                              r.output_limit));
}

Result<std::uint64_t> DaemonBackend::submit_manifest_app_task(executors::ManifestAppTaskJobRequest r) const {
  // Handed over whole, unlike the other submissions, which are unpacked into single arguments.
  return run(client_.submit_manifest_app_task(std::move(r)));
}

Result<std::uint64_t> DaemonBackend::submit_setup_task(executors::SetupTaskJobRequest r) const {
  // The task goes before the policy here, although the request was filled with the policy first.
  return run(client_.submit_setup_task(std::move(r.workspace), std::move(r.setup_config), std::move(r.task), r.policy,
                                       r.deadline, r.output_limit));
}

Result<std::uint64_t> DaemonBackend::submit_setup_app_task(executors::SetupAppTaskJobRequest r) const {
  return run(client_.submit_setup_app_task(std::move(r.workspace), std::move(r.setup_config), std::move(r.task),
                                           r.policy, r.deadline, r.output_limit));
}

// Makes a new object on each call, owned by the caller. It is given the same runtime, client and
// stop check that this backend holds, so CI tools work against the same daemon.
std::unique_ptr<ci::mcp::CiBackend> DaemonBackend::ci() const {
  return std::make_unique<ci::mcp::ClientCi>(runtime_, client_, stop_);
}

}  // namespace vorn_service::mcp::backend
