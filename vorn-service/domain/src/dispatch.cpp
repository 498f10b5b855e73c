/*
 * Serves one client connection from start to end: handle checks who the peer is, reads a single
 * request frame, runs the operation under a time budget and writes a single reply. The operations
 * reach the registry, jobs, setup, CI and doctor through the handles in ConnectionContext and
 * translate their results into reply fields. An operation can end in two ways: a reply, which may
 * itself carry a failure code, or an Error, which closes the connection without a reply. Job
 * submissions first pass through the request builders at the end, which validate the wire fields
 * before a job record is filled.
 */
#include "vorn_service/dispatch.hpp"

#include <limits>

#include "vorn_registry/database_file.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/diagnostics_validate.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/wire_validate.hpp"

// unmanaged_apply_blocking opens the registry by the service's constant, so a differing name would
// make it look for the wrong file; the build stops instead.
static_assert(vorn_service::kRegistryFileName == vorn_registry::kDatabaseFileName,
              "the state folder names the registry's own database file");

namespace vorn_service::dispatch {
namespace {

namespace ae = hosket_api::async_engine;
using hosket_api::daemon_frame_v1::DaemonFrame;
using wire::ReplyWire;

// What an operation gives the handler: a reply to write, or an error that
// ends the connection without one.
using Outcome = std::expected<ReplyWire, Error>;

// One answer for a refused request, an absent port and a port that failed; the client cannot tell
// these apart from the code.
ReplyWire failed() { return wire::reply_with_code(wire::code::kFailed); }


ReplyWire status_reply(const RegistryStatus& status) {
  ReplyWire r = wire::reply_with_code(wire::code::kStatus);
  r.set_registry_id(status.registry_id);
  r.set_schema_version(status.schema_version);
  r.set_resources(status.resources);
  r.set_leases(status.leases);
  r.set_sessions(status.sessions);
  r.set_reconciliation_required(status.reconciliation_required);
  return r;
}

ReplyWire version_reply(const ConnectionContext& ctx) {
  ReplyWire r = wire::reply_with_code(wire::code::kVersion);
  r.set_daemon_version(ctx.release_version);
  return r;
}

// Unlike the job operations, an absent or failing registry gives an Error here, so handle closes
// the connection without a reply.
Async<Outcome> op_status(ConnectionContext& ctx) {
  if (!ctx.registry) co_return std::unexpected(Error::actor_closed());
  auto status = co_await ctx.registry->status();
  if (!status) co_return std::unexpected(status.error());
  co_return status_reply(*status);
}

// The reply of an operation that needs no wait at all (the version): given
// without the operation budget's timer and child task, which cost it more
// than its answer.
std::optional<ReplyWire> answer_at_once(ConnectionContext& ctx, const wire::Request& req) {
  switch (req.operation()) {
    case wire::op::kVersion: return version_reply(ctx);
    default: return std::nullopt;
  }
}

Async<Outcome> op_shutdown(ConnectionContext& ctx) {
  // Closing the engines finishing and its limit passing are treated alike.
  if (ctx.ci) (void)co_await ae::timeout(kCloseEnginesLimit, ctx.ci->close_engines());
  // Cancelled only after the engines had their time to close. The reply is still to be written by
  // handle at this point.
  ctx.shutdown.cancel();
  co_return wire::reply_with_code(wire::code::kShutdown);
}

Async<Outcome> op_ci(ConnectionContext& ctx, const wire::Request& req) {
  // Without a CI port the operation looks unknown to the client, the same answer the default
  // CiPort::answer gives.
  if (!ctx.ci) co_return wire::reply_with_code(wire::code::kUnknownOperation);
  co_return co_await ctx.ci->answer(req);
}

Async<Outcome> op_submit(ConnectionContext& ctx, const wire::Request& req) {
  if (!ctx.jobs) co_return failed();
  auto id = co_await ctx.jobs->submit(req.workspace(), req.stack(), req.digest());
  if (!id) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kJobAccepted);
  r.set_job_id(*id);
  co_return r;
}

Async<Outcome> op_job_status(ConnectionContext& ctx, const wire::Request& req) {
  if (!ctx.jobs) co_return failed();
  auto s = co_await ctx.jobs->status(req.job_id());
  if (!s) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kJobStatus);
  r.set_job_id(s->id);
  r.set_job_state(s->state);
  // Left unset for a job without an error.
  if (s->error) r.set_job_error(*s->error);
  co_return r;
}

Async<Outcome> op_cancel(ConnectionContext& ctx, const wire::Request& req) {
  if (!ctx.jobs) co_return failed();
  auto c = co_await ctx.jobs->cancel(req.job_id());
  if (!c) co_return failed();
  co_return wire::reply_with_code(wire::code::kJobCancelled);
}

Async<Outcome> op_job_logs(ConnectionContext& ctx, const wire::Request& req) {
  if (!ctx.jobs) co_return failed();
  auto page = co_await ctx.jobs->logs(req.job_id(), req.log_after(), req.log_limit());
  if (!page) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kJobLogPage);
  for (const auto& line : page->lines) {
    auto* l = r.add_logs();
    l->set_cursor(line.cursor);
    l->set_line(line.line);
  }
  // Set outside the loop, so even a page without lines tells the client where to continue and
  // whether there is a gap.
  r.set_retained_from(page->retained_from);
  r.set_next_log_cursor(page->next_cursor);
  r.set_log_gap(page->gap);
  co_return r;
}

Async<Outcome> op_jobs_view(ConnectionContext& ctx) {
  if (!ctx.jobs) co_return failed();
  auto view = co_await ctx.jobs->list();
  if (!view) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kJobsView);
  r.set_jobs_json(*view);
  co_return r;
}

Async<Outcome> op_registry_resources(ConnectionContext& ctx, const wire::Request& req) {
  // The request is checked before the registry is asked, and an absent registry gets the same
  // failure reply as a bad request.
  if (!diagnostics_validate::validate_registry_diagnostics_request_wire(req) || !ctx.registry) co_return failed();
  auto page = co_await ctx.registry->resources(req.diagnostic_after(), req.diagnostic_limit());
  if (!page) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kResourcePage);
  for (const auto& d : page->resources) {
    auto* w = r.add_resources_diagnostic();
    w->set_id(d.id);
    w->set_kind(d.kind);
    w->set_name(d.name);
    w->set_stack(d.stack);
    w->set_generation(d.generation);
    w->set_state(d.state);
    w->set_retention(d.retention);
    w->set_created_at(wire::time_on_wire(d.created_at));
    w->set_last_used(wire::time_on_wire(d.last_used));
  }
  // The last page is sent as false with a cursor of 0, so the flag and not the number tells
  // whether another page follows.
  r.set_diagnostic_has_next(page->next.has_value());
  r.set_diagnostic_next(page->next.value_or(0));
  co_return r;
}

// A registry or engine that fails or hangs becomes a word in the report rather than a failed
// reply. The two probes run one after the other, so the longest wait is about the sum of both
// limits, which has to fit in the operation's budget for the report to be delivered.
Async<Outcome> op_doctor(ConnectionContext& ctx, const wire::Request& req) {
  if (!diagnostics_validate::validate_doctor_request_wire(req)) co_return failed();
  // The limit covers sending the query and its answer together: a stuck
  // actor with a full queue must not hold the health check.
  std::string registry_word = "unavailable";
  if (ctx.registry) {
    // Two layers of result: an empty outer value means the limit passed and gives "deadline", a
    // failed inner one keeps "unavailable", and otherwise the registry's own word is used.
    auto word = co_await ae::timeout(kDoctorRegistryLimit, ctx.registry->doctor_integrity());
    if (!word) registry_word = "deadline";
    else if (*word) registry_word = **word;
  }
  DockerDoctorReport engine;
  if (ctx.doctor) {
    auto probed = co_await ae::timeout(kDoctorEngineLimit, ctx.doctor->doctor());
    if (probed) engine = std::move(*probed);
    else engine = DockerDoctorReport{"deadline", std::nullopt, std::nullopt};
  }
  ReplyWire r = wire::reply_with_code(wire::code::kDoctor);
  r.set_doctor_daemon("ready");
  r.set_doctor_registry(registry_word);
  r.set_doctor_engine(engine.status);
  // A version that is not known goes out as an empty string.
  r.set_doctor_client_version(engine.client_version.value_or(""));
  r.set_doctor_server_version(engine.server_version.value_or(""));
  co_return r;
}

// Runs on the blocking pool: the registry identity when the registry file
// reads, then the collection itself.
UnmanagedApplyOutcome unmanaged_apply_blocking(std::filesystem::path state_dir,
                                               std::shared_ptr<UnmanagedCollector> collector,
                                               std::vector<std::string> include, std::uint64_t ttl_seconds) {
  std::optional<std::string> registry_id;
  {
    auto registry = vorn_registry::Registry::open_read_only(state_dir / kRegistryFileName);
    if (registry) {
      // A registry that cannot be opened or read does not stop the run; the collector is then
      // given no id and has to decide with that.
      if (auto id = registry->registry_id()) registry_id = std::move(*id);
    }
  }  // the read-only handle and any lock it holds are released here
  // A time to live of 0 on the wire selects the default age.
  const double min_age = static_cast<double>(ttl_seconds != 0 ? ttl_seconds : kDefaultUnmanagedTtlSeconds);
  return collector->apply(std::move(registry_id), std::move(include), min_age);
}

Async<Outcome> op_unmanaged_apply(ConnectionContext& ctx, const wire::Request& req) {
  if (!wire_validate::validate_unmanaged_apply_request_wire(req) || !ctx.unmanaged) co_return failed();
  std::vector<std::string> include(req.unmanaged_include().begin(), req.unmanaged_include().end());
  // The closure owns everything it uses and borrows nothing from ctx or req. If the budget runs
  // out, this coroutine and its request are dropped while the blocking work may still be running.
  // It is mutable because it moves its captures onward.
  auto task = ae::launch_blocking([dir = ctx.state_dir, collector = ctx.unmanaged, include = std::move(include),
                                   ttl = req.unmanaged_ttl_seconds()]() mutable {
    return unmanaged_apply_blocking(std::move(dir), std::move(collector), std::move(include), ttl);
  });
  auto outcome = co_await task.join();
  if (!outcome) co_return failed();
  constexpr unsigned __int128 cap = wire::kRemovedBytesCap;
  ReplyWire r = wire::reply_with_code(wire::code::kUnmanagedApply);
  r.set_unmanaged_planned(outcome->planned);
  r.set_unmanaged_removed(outcome->removed);
  // Compared in 128 bits and clamped before narrowing; a bare cast would keep only the low 64 bits
  // and turn a total of 2^64 + 5 into 5.
  r.set_unmanaged_removed_bytes(static_cast<std::uint64_t>(outcome->removed_bytes > cap ? cap : outcome->removed_bytes));
  r.set_unmanaged_failed(outcome->failed);
  for (const auto& f : outcome->failures) r.add_unmanaged_failures(f);
  // An empty string means the collection was not refused.
  r.set_unmanaged_refused(outcome->refused.value_or(""));
  co_return r;
}

// Setup job submissions: the request's builder checks it (a policy other
// than 1 or 2 refuses), then the job actor queues the job.
Async<Outcome> op_setup_job(ConnectionContext& ctx, const wire::Request& req) {
  // The operation number travels with the request, because setup_task_request builds the same
  // record for a task and an app task and only this number tells the job actor which is meant. Any
  // further operation routed here would also be built as a task by the last branch.
  const std::uint32_t operation = req.operation();
  std::optional<SetupJobRequest> request;
  if (operation == wire::op::kSetupPrepare) request = setup_prepare_request(req);
  else if (operation == wire::op::kSetupEnsure) request = setup_ensure_request(req);
  else request = setup_task_request(req);
  if (!request || !ctx.jobs) co_return failed();
  auto id = co_await ctx.jobs->submit_setup(operation, std::move(*request));
  if (!id) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kJobAccepted);
  r.set_job_id(*id);
  co_return r;
}

// Manifest job submissions: the request's check, then the job actor.
Async<Outcome> op_manifest_job(ConnectionContext& ctx, const wire::Request& req) {
  // The builder picks the check by operation number and gives nothing when it fails, so the job
  // actor only receives requests that passed.
  auto request = manifest_job_request(req);
  if (!request || !ctx.jobs) co_return failed();
  auto id = co_await ctx.jobs->submit_manifest(req.operation(), std::move(*request));
  if (!id) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kJobAccepted);
  r.set_job_id(*id);
  co_return r;
}

// Maps the operation number to its handler. ctx and req are held by reference across every await,
// so the caller has to keep both alive until the result is there, as handle does by awaiting at
// once.
Async<Outcome> run_operation(ConnectionContext& ctx, const wire::Request& req) {
  switch (req.operation()) {
    case wire::op::kVersion: co_return version_reply(ctx);
    case wire::op::kStatus: co_return co_await op_status(ctx);
    case wire::op::kShutdown: co_return co_await op_shutdown(ctx);
    case wire::op::kSubmit: co_return co_await op_submit(ctx, req);
    case wire::op::kJobStatus: co_return co_await op_job_status(ctx, req);
    case wire::op::kCancelJob: co_return co_await op_cancel(ctx, req);
    case wire::op::kJobLogs: co_return co_await op_job_logs(ctx, req);
    case wire::op::kRegistryResources: co_return co_await op_registry_resources(ctx, req);
    case wire::op::kDoctor: co_return co_await op_doctor(ctx, req);
    case wire::op::kUnmanagedApply: co_return co_await op_unmanaged_apply(ctx, req);
    case wire::op::kJobsView: co_return co_await op_jobs_view(ctx);
    case wire::op::kCi: co_return co_await op_ci(ctx, req);
    case wire::op::kSetupPrepare:
    case wire::op::kSetupTask:
    case wire::op::kSetupEnsure:
    case wire::op::kSetupAppTask: co_return co_await op_setup_job(ctx, req);
    // These operations go to the setup port with the request undecoded; checking their fields is
    // left to it.
    case wire::op::kSetupEnsureEvents:
    case wire::op::kSetupGcPreview:
    case wire::op::kSetupGcApply:
    case wire::op::kSetupDone:
    case wire::op::kSetupAdopt:
    case wire::op::kSetupRetiredStop:
    case wire::op::kSetupReconcilePreview:
    case wire::op::kSetupReconcileRepair:
    case wire::op::kManifestVolumeGcPreview:
    case wire::op::kManifestVolumeGcApply:
    case wire::op::kManifestVolumeReleasePreview:
    case wire::op::kManifestVolumeReleaseApply:
      if (!ctx.setup) co_return failed();
      co_return co_await ctx.setup->answer(req);
    case wire::op::kManifestEnsure:
    case wire::op::kManifestAppTask:
    case wire::op::kManifestConverge: co_return co_await op_manifest_job(ctx, req);
    // An unknown number is answered with a reply rather than an Error, so a client asking for an
    // operation this daemon lacks learns that.
    default: co_return wire::reply_with_code(wire::code::kUnknownOperation);
  }
}

// The payload is decoded only when kind, protocol and encoding all match; otherwise handle ends
// the connection with a protocol error.
bool is_request_frame(const DaemonFrame& f) {
  return f.kind == hosket_api::daemon_frame_v1::kKindRequest && f.payload_protocol == transport::kPayloadProtocol &&
         f.payload_encoding == transport::kPayloadEncoding;
}

}  // namespace

// Default for a job port without setup jobs. op_setup_job turns this error into the failure reply,
// so the connection is still answered.
Async<std::expected<std::uint64_t, Error>> JobPort::submit_setup(std::uint32_t, SetupJobRequest) {
  co_return std::unexpected(Error::actor_closed());
}

// The CiPort defaults let an implementation override only what it needs: starting, loading and
// maintaining do nothing and succeed, while answer reports an unknown operation.
Async<std::expected<void, std::string>> CiPort::start(const registry_api::RegistryActor&, std::string,
                                                      ae::CancellationToken) {
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> CiPort::load_manifests() { return {}; }

Async<void> CiPort::maintain() { co_return; }

// Same default for manifest jobs: the submission is refused, and op_manifest_job replies with the
// failure code.
Async<std::expected<std::uint64_t, Error>> JobPort::submit_manifest(std::uint32_t, ManifestJobRequest) {
  co_return std::unexpected(Error::actor_closed());
}

Async<std::expected<wire::ReplyWire, Error>> CiPort::answer(const wire::Request&) {
  co_return wire::reply_with_code(wire::code::kUnknownOperation);
}

// Takes the context by value, so the coroutine frame owns it and the references handed to the
// operations stay valid across their awaits. Errors before the request is decoded, including a
// peer running as another user, end the connection without a reply.
Async<std::expected<void, Error>> handle(ConnectionContext ctx) {
  auto peer = ctx.stream.peer_identity();
  if (!peer) co_return std::unexpected(Error::io(peer.error()));
  // Checked before any byte is read from the peer, so another user's request is never parsed.
  if (*peer != transport::current_user_id()) co_return std::unexpected(Error::unauthorized());

  auto frame = co_await transport::read_frame_within(ctx.stream, transport::kFrameReadLimit);
  if (!frame) co_return std::unexpected(frame.error());
  if (!is_request_frame(*frame)) co_return std::unexpected(Error::protocol("request frame"));
  auto request = wire::decode_request(frame->payload);
  if (!request) co_return std::unexpected(Error::protocol("request decode"));

  ReplyWire reply;
  // Compared before the operation number is looked at, since a different protocol version may give
  // the fields another meaning. The client gets a code for this, not a closed connection.
  if (request->protocol_version() != wire::kProtocolVersion) {
    reply = wire::reply_with_code(wire::code::kUnsupportedProtocol);
  } else if (auto at_once = answer_at_once(ctx, *request)) {
    reply = std::move(*at_once);
  } else {
    // An operation that overruns its budget is abandoned and answered with
    // the failure code: the client's allowance is longer than the budget, so
    // it is told instead of finding the connection closed.
    auto outcome = co_await ae::timeout(transport::operation_budget(*request), run_operation(ctx, *request));
    // Here too the result has two layers: the outer one is empty when the budget ran out, the
    // inner one holds the operation's reply or its Error.
    if (!outcome) {
      auto overrun = DaemonFrame::response_to(*frame, wire::encode_reply(failed()));
      (void)co_await transport::write_frame(ctx.stream, overrun, transport::kFrameWriteLimit);
      // The overrun is returned as a deadline error even when the failure reply was written, and
      // the result of that write is dropped since this error is reported either way.
      co_return std::unexpected(Error::deadline());
    }
    if (!*outcome) co_return std::unexpected(outcome->error());
    reply = std::move(**outcome);
  }

  // Built from the request frame, so the reply is tied to the request it answers.
  auto response = DaemonFrame::response_to(*frame, wire::encode_reply(reply));
  co_return co_await transport::write_frame(ctx.stream, response, transport::kFrameWriteLimit);
}

// ---- setup job requests ---------------------------------------------------

namespace {

// Copies the fields common to the setup jobs without checking them; each caller validates first.
// The task name and the adopt flag keep their defaults until a caller sets them.
SetupJobRequest base_request(const wire::Request& r, wire::SetupPolicy policy) {
  SetupJobRequest out;
  out.workspace = r.workspace();
  out.setup_config = r.setup_config();
  out.deadline = std::chrono::milliseconds(r.setup_deadline_ms());
  out.output_limit = r.setup_output_limit();
  out.policy = policy;
  return out;
}

}  // namespace

// The policy is decoded first because the check takes the decoded value. Nothing is returned for
// an unknown policy or a field that fails, and op_setup_job answers both with the failure code.
std::optional<SetupJobRequest> setup_prepare_request(const wire::Request& r) {
  auto policy = wire::decode_setup_policy(r.setup_policy());
  if (!policy) return std::nullopt;
  if (!wire_validate::validate_setup_prepare_wire(r.workspace(), r.setup_config(), *policy, r.setup_deadline_ms(),
                                                  r.setup_output_limit()))
    return std::nullopt;
  return base_request(r, *policy);
}

// Serves plain tasks and app tasks alike; compared with prepare, the task name is also checked and
// copied.
std::optional<SetupJobRequest> setup_task_request(const wire::Request& r) {
  auto policy = wire::decode_setup_policy(r.setup_policy());
  if (!policy) return std::nullopt;
  if (!wire_validate::validate_setup_task_wire(r.workspace(), r.setup_config(), *policy, r.setup_task_name(),
                                               r.setup_deadline_ms(), r.setup_output_limit()))
    return std::nullopt;
  auto out = base_request(r, *policy);
  out.task_name = r.setup_task_name();
  return out;
}

std::optional<SetupJobRequest> setup_ensure_request(const wire::Request& r) {
  auto policy = wire::decode_setup_policy(r.setup_policy());
  // The order matters: the policy is dereferenced below only because a failed decode has already
  // returned here.
  if (!policy || !wire_validate::validate_setup_ensure_request_wire(r)) return std::nullopt;
  return base_request(r, *policy);
}

std::optional<SetupJobRequest> setup_adopt_request(const wire::Request& r) {
  auto policy = wire::decode_setup_policy(r.setup_policy());
  if (!policy || !wire_validate::validate_setup_adopt_request_wire(r)) return std::nullopt;
  auto out = base_request(r, *policy);
  // This flag is all that sets the record apart from the one an ensure request with the same
  // fields would give.
  out.adopt = true;
  return out;
}

std::optional<ManifestJobRequest> manifest_job_request(const wire::Request& r) {
  const std::uint32_t op = r.operation();
  // Stays false for any operation other than the three below, so a wrongly routed request is
  // refused instead of passing unchecked.
  bool ok = false;
  if (op == wire::op::kManifestEnsure) ok = bool(wire_validate::validate_manifest_ensure_request_wire(r));
  else if (op == wire::op::kManifestAppTask) ok = bool(wire_validate::validate_manifest_app_task_request_wire(r));
  else if (op == wire::op::kManifestConverge) ok = bool(wire_validate::validate_manifest_converge_request_wire(r));
  if (!ok) return std::nullopt;
  ManifestJobRequest out;
  out.workspace = r.workspace();
  // The manifest path travels in the wire field that setup requests use for their setup document,
  // and the deadline, limit and task name share the setup fields too.
  out.manifest = r.setup_config();
  out.deadline = std::chrono::milliseconds(r.setup_deadline_ms());
  out.output_limit = r.setup_output_limit();
  // A converge request names no single stack, so the field is left at its default even if the
  // client sent one.
  if (op != wire::op::kManifestConverge) out.stack = r.stack();
  if (op == wire::op::kManifestAppTask) {
    out.task = r.setup_task_name();
    // Zero means no follow lease and leaves the field unset; 5000 gives a lease of five seconds. A
    // value sent with ensure or converge is not copied.
    if (r.follow_lease_ms() != 0) out.follow_lease = std::chrono::milliseconds(r.follow_lease_ms());
  }
  return out;
}

}  // namespace vorn_service::dispatch
