/*
 * Implements the daemon client: methods check their arguments, build a wire request, exchange it
 * over the transport for the client's state directory, and turn the typed reply into a result.
 * Requests start from new_request; most of the exchanges then pass through exchange_as, which
 * reports a reply of the wrong type as a protocol error. The setup and manifest submissions funnel
 * into submit_setup and submit_manifest and yield a job id, which job_status, job_logs and
 * cancel_job accept. Maintenance calls come as previews and as applications that carry a candidate
 * token and a confirmation.
 */
#include "vorn_service/client.hpp"

#include <utility>

#include "vorn_base/utf8.hpp"
#include "vorn_service/process_hold.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service/diagnostics_validate.hpp"
#include "vorn_service/wire_validate.hpp"

namespace vorn_service::client {

namespace ae = hosket_api::async_engine;

namespace {

// Gives a pointer into the reply, or null when it holds another type; the reply must outlive the
// pointer.
template <class T>
const T* reply_as(const wire::Reply& reply) {
  return std::get_if<T>(&reply);
}

// One exchange with the allowance the daemon's own budget for the request
// implies, so a reply the daemon sends in time is never thrown away.
Async<std::expected<wire::Reply, Error>> exchange(const Client& client, const wire::Request& request) {
  co_return co_await client.call_within(request, transport::reply_allowance(request));
}

// One exchange whose reply must be an R; any other reply is the protocol
// error `unexpected`.
template <class R>
Async<std::expected<R, Error>> exchange_as(const Client& client, wire::Request request, const char* unexpected) {
  // The request is a by-value parameter, so it stays in this frame while exchange works on a
  // reference to it.
  auto reply = co_await exchange(client, request);
  if (!reply) co_return std::unexpected(reply.error());
  R* typed = std::get_if<R>(&*reply);
  if (!typed) co_return std::unexpected(Error::protocol(unexpected));
  // Moves the typed value out of the local reply, which is not read again.
  co_return std::move(*typed);
}

// Errors that mean no daemon could be reached, as opposed to one that
// answered wrongly.
bool unreachable(const Error& error) {
  // Protocol errors are deliberately not in this list: doctor returns them as errors, while it
  // turns the ones listed into a report that the daemon is unavailable.
  return error.is<Error::Io>() || error.is<Error::Deadline>() || error.is<Error::EndpointOccupied>() ||
         error.is<Error::ActorClosed>();
}

// Parses exactly one JSON value with nothing but white space after it.
std::optional<nlohmann::json> parse_one_value(const std::string& text) {
  try {
    // The parser throws on empty input and on further text after the first value, so `{} {}`
    // yields nothing, just as broken JSON does.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Stamps the protocol version and operation that a request needs; the CI calls use it as well.
// Fields for the particular operation are set by the caller afterwards.
wire::Request new_request(std::uint32_t operation) {
  wire::Request request;
  request.set_protocol_version(wire::kProtocolVersion);
  request.set_operation(operation);
  return request;
}

// The raw exchange, with an allowance chosen by the caller. The calls in this file reach it
// through exchange, which derives the allowance from the request; CI calls pass their own
// deadline.
Async<std::expected<wire::Reply, Error>> Client::call_within(const wire::Request& request,
                                                             Duration allowance) const {
  co_return co_await transport::exchange(state_dir_, request, allowance);
}

Async<std::expected<std::string, Error>> Client::daemon_version() const {
  auto version = co_await exchange_as<wire::VersionReply>(*this, new_request(wire::op::kVersion),
                                                          "unexpected ping response");
  if (!version) co_return std::unexpected(version.error());
  co_return version->daemon_version;
}

// A version request whose answer is thrown away. A reply of another type is therefore a failed
// ping too, not just silence.
Async<std::expected<void, Error>> Client::ping() const {
  auto version = co_await daemon_version();
  if (!version) co_return std::unexpected(version.error());
  co_return std::expected<void, Error>{};
}

Async<std::expected<Status, Error>> Client::status() const {
  auto s = co_await exchange_as<wire::StatusReply>(*this, new_request(wire::op::kStatus), "unexpected status response");
  if (!s) co_return std::unexpected(s.error());
  // The values are given by position, so their order has to follow the fields of Status.
  co_return Status{s->registry_id, s->schema_version, s->resources, s->leases, s->sessions,
                   s->reconciliation_required};
}

// Asks the daemon to stop, then waits in two stages: until pings no longer reach it, and until its
// process has let go of the state directory. Success means both were seen; running out of time
// gives a deadline error, although the daemon has already accepted the shutdown.
Async<std::expected<void, Error>> Client::shutdown_and_wait(Duration wait) const {
  auto reply = co_await exchange(*this, new_request(wire::op::kShutdown));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply_as<wire::ShutdownReply>(*reply)) co_return std::unexpected(Error::protocol("unexpected shutdown response"));
  // The clock starts after the shutdown reply, so the time that exchange took is not counted. Both
  // loops below share this one deadline, so the second gets what the first has left over.
  auto deadline = ae::Deadline::after(wait);
  for (;;) {
    auto pinged = co_await ping();
    // A stopping daemon keeps its listener open while it drains, so a ping
    // that waited out its allowance reached a daemon that still exists.
    // Every other failure (no socket, refused, closed unanswered) means the
    // daemon is gone.
    if (!pinged && !pinged.error().is<Error::Deadline>()) break;
    // Tested after the ping, so even a zero wait makes one attempt and can succeed. A ping in
    // progress is not cut short, and the total may exceed `wait` by that ping's allowance.
    if (deadline.is_elapsed()) co_return std::unexpected(Error::deadline());
    co_await ae::sleep(kShutdownPollInterval);
  }
  // The socket goes before the process does: the daemon is gone once its
  // process no longer holds the state directory.
  while (process_hold::held(state_dir_)) {
    if (deadline.is_elapsed()) co_return std::unexpected(Error::deadline());
    co_await ae::sleep(kShutdownPollInterval);
  }
  co_return std::expected<void, Error>{};
}

Async<std::expected<JobStatus, Error>> Client::job_status(std::uint64_t job_id) const {
  auto request = new_request(wire::op::kJobStatus);
  request.set_job_id(job_id);
  auto s = co_await exchange_as<wire::JobStatusReply>(*this, std::move(request), "unexpected job status response");
  if (!s) co_return std::unexpected(s.error());
  JobStatus status{s->job_id, s->state, s->error};
  // The wire may carry an empty error text; it becomes no error at all, so callers can test for
  // presence alone.
  if (status.error && status.error->empty()) status.error.reset();
  co_return status;
}

// Success means the daemon replied that the job was cancelled; that reply's contents are not
// passed on.
Async<std::expected<void, Error>> Client::cancel_job(std::uint64_t job_id) const {
  auto request = new_request(wire::op::kCancelJob);
  request.set_job_id(job_id);
  auto reply = co_await exchange(*this, request);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply_as<wire::JobCancelledReply>(*reply))
    co_return std::unexpected(Error::protocol("unexpected job cancel response"));
  co_return std::expected<void, Error>{};
}

// Fetches one page of a job's log. Records keep the daemon's order and their own cursors, and an
// empty page still brings back retained_from, next and gap.
Async<std::expected<JobLogPage, Error>> Client::job_logs(std::uint64_t job_id, std::uint64_t after,
                                                         std::uint32_t limit) const {
  auto request = new_request(wire::op::kJobLogs);
  request.set_job_id(job_id);
  request.set_log_after(after);
  request.set_log_limit(limit);
  auto page = co_await exchange_as<wire::JobLogPageReply>(*this, std::move(request), "unexpected job logs response");
  if (!page) co_return std::unexpected(page.error());
  JobLogPage out;
  out.records.reserve(page->lines.size());
  for (const auto& line : page->lines) out.records.push_back(JobLogRecord{line.cursor, line.line});
  out.retained_from = page->retained_from;
  out.next = page->next_cursor;
  out.gap = page->gap;
  co_return out;
}

Async<std::expected<RegistryResourcePage, Error>> Client::registry_resources(std::uint64_t after,
                                                                             std::uint32_t limit) const {
  // Both bounds are included: 1 and kMaxRegistryPageLimit pass, while 0 is refused here without
  // asking the daemon.
  if (limit < 1 || limit > kMaxRegistryPageLimit)
    co_return std::unexpected(Error::protocol("invalid registry page limit"));
  auto request = new_request(wire::op::kRegistryResources);
  request.set_diagnostic_after(after);
  request.set_diagnostic_limit(limit);
  auto page = co_await exchange_as<wire::ResourcePageReply>(*this, std::move(request),
                                                            "unexpected registry resources response");
  if (!page) co_return std::unexpected(page.error());
  co_return RegistryResourcePage{page->resources, page->next};
}

// The common path of the four setup submissions, which differ in the operation and in whether a
// task name is given. Arguments are checked locally first, so a bad one costs no exchange. The
// result is the id of the accepted job, not the outcome of its work.
Async<std::expected<std::uint64_t, Error>> Client::submit_setup(std::uint32_t operation, std::filesystem::path workspace,
                                                                std::string setup_config, std::optional<std::string> task,
                                                                wire::SetupPolicy policy,
                                                                std::chrono::nanoseconds deadline,
                                                                std::uint64_t output_limit) const {
  const std::string text = workspace.string();
  // The conversion changes text that is not valid UTF-8, so a difference reveals a path the wire
  // could not carry unaltered. It is refused, because the altered text would name another
  // directory.
  if (vorn_base::lossy_utf8(text) != text) co_return std::unexpected(Error::protocol("setup workspace is not UTF-8"));
  // Must come before the cast below: -1 ns as an unsigned count would turn into a deadline of
  // 18,446,744,073,709 ms.
  if (deadline.count() < 0) co_return std::unexpected(Error::protocol("setup deadline too large"));
  // Rounds down to whole milliseconds: 1,500,000 ns is sent as 1, and 999,999 ns as 0, which the
  // check below then gets to see.
  const std::uint64_t deadline_ms = static_cast<std::uint64_t>(deadline.count()) / 1'000'000;
  // The wire field has 32 bits. Without this test 4,294,967,296 would be narrowed to 0.
  if (output_limit > 4'294'967'295ULL) co_return std::unexpected(Error::protocol("setup output limit too large"));
  const auto limit = static_cast<std::uint32_t>(output_limit);
  // The presence of a task name, not the operation, picks the check, so a caller must pass a name
  // exactly for the task operations.
  auto check = task ? wire_validate::validate_setup_task_wire(text, setup_config, policy, *task, deadline_ms, limit)
                    : wire_validate::validate_setup_prepare_wire(text, setup_config, policy, deadline_ms, limit);
  if (!check) co_return std::unexpected(check.error());
  auto request = new_request(operation);
  request.set_workspace(text);
  request.set_setup_config(setup_config);
  request.set_setup_policy(wire::encode_setup_policy(policy));
  request.set_setup_deadline_ms(deadline_ms);
  request.set_setup_output_limit(limit);
  if (task) request.set_setup_task_name(*task);
  // An operation other than the three named here is reported as an app task. The texts are
  // literals, so the pointer stays valid while the coroutine is suspended.
  const char* wrong_reply = operation == wire::op::kSetupPrepare  ? "unexpected setup prepare response"
                            : operation == wire::op::kSetupEnsure ? "unexpected setup ensure response"
                            : operation == wire::op::kSetupTask   ? "unexpected setup task response"
                                                                  : "unexpected setup app task response";
  auto accepted = co_await exchange_as<wire::JobAcceptedReply>(*this, std::move(request), wrong_reply);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return accepted->job_id;
}

// Passing no task name selects the prepare check and leaves the task field of the request unset.
Async<std::expected<std::uint64_t, Error>> Client::submit_setup_prepare(std::filesystem::path workspace,
                                                                        std::string setup_config,
                                                                        wire::SetupPolicy policy,
                                                                        std::chrono::nanoseconds deadline,
                                                                        std::uint64_t output_limit) const {
  auto op = submit_setup(wire::op::kSetupPrepare, std::move(workspace), std::move(setup_config), std::nullopt, policy,
                         deadline, output_limit);
  co_return co_await std::move(op);
}

// Goes through the same check as prepare, since it has no task name either; the operation code and
// the wrong-reply text are what differ.
Async<std::expected<std::uint64_t, Error>> Client::submit_setup_ensure(std::filesystem::path workspace,
                                                                       std::string setup_config,
                                                                       wire::SetupPolicy policy,
                                                                       std::chrono::nanoseconds deadline,
                                                                       std::uint64_t output_limit) const {
  auto op = submit_setup(wire::op::kSetupEnsure, std::move(workspace), std::move(setup_config), std::nullopt, policy,
                         deadline, output_limit);
  co_return co_await std::move(op);
}

Async<std::expected<std::uint64_t, Error>> Client::submit_setup_task(std::filesystem::path workspace,
                                                                     std::string setup_config, std::string task,
                                                                     wire::SetupPolicy policy,
                                                                     std::chrono::nanoseconds deadline,
                                                                     std::uint64_t output_limit) const {
  // Wrapping makes the name present even when it is empty, so an empty name still reaches the task
  // check and is not mistaken for a prepare request.
  std::optional<std::string> name = std::move(task);
  auto op = submit_setup(wire::op::kSetupTask, std::move(workspace), std::move(setup_config), std::move(name), policy,
                         deadline, output_limit);
  co_return co_await std::move(op);
}

// Has the same arguments and check as submit_setup_task; the operation sent to the daemon tells
// the two apart.
Async<std::expected<std::uint64_t, Error>> Client::submit_setup_app_task(std::filesystem::path workspace,
                                                                         std::string setup_config, std::string task,
                                                                         wire::SetupPolicy policy,
                                                                         std::chrono::nanoseconds deadline,
                                                                         std::uint64_t output_limit) const {
  std::optional<std::string> name = std::move(task);
  auto op = submit_setup(wire::op::kSetupAppTask, std::move(workspace), std::move(setup_config), std::move(name),
                         policy, deadline, output_limit);
  co_return co_await std::move(op);
}

namespace {

// Whole milliseconds of a non-negative duration, or nothing on overflow.
std::optional<std::uint64_t> whole_ms(std::chrono::nanoseconds d) {
  // A negative count is the one case that gives nothing; a positive one divided by a million fits
  // with room to spare. For example 2,500,000 ns gives 2 and 999,999 ns gives 0.
  if (d.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

}  // namespace

// The common path of the manifest submissions. The operation decides which check runs and which of
// `stack`, `task` and `lease` are sent; arguments an operation does not use are passed empty. As
// with setup, the result is the accepted job's id.
Async<std::expected<std::uint64_t, Error>> Client::submit_manifest(std::uint32_t operation,
                                                                   std::filesystem::path workspace,
                                                                   std::string manifest, std::string stack,
                                                                   std::string task, std::chrono::nanoseconds deadline,
                                                                   std::uint64_t output_limit,
                                                                   std::optional<std::chrono::nanoseconds> lease) const {
  const std::string text = workspace.string();
  // Same test as for setup: a path that the UTF-8 conversion would change is refused, not sent
  // under a different name.
  if (vorn_base::lossy_utf8(text) != text) co_return std::unexpected(Error::protocol("manifest workspace is not UTF-8"));
  auto deadline_ms = whole_ms(deadline);
  if (!deadline_ms) co_return std::unexpected(Error::protocol("manifest deadline too large"));
  // Keeps the narrowing below exact; the largest limit that passes is 4,294,967,295.
  if (output_limit > 4'294'967'295ULL) co_return std::unexpected(Error::protocol("manifest output limit too large"));
  const auto limit = static_cast<std::uint32_t>(output_limit);
  // Ensure is checked with a stack, converge with neither stack nor task, and whatever operation
  // remains is treated as an app task with both. A new operation needs its own branch here and in
  // the wrong-reply text below.
  auto check = operation == wire::op::kManifestEnsure
                   ? wire_validate::validate_manifest_ensure_wire(text, manifest, stack, *deadline_ms, limit)
               : operation == wire::op::kManifestConverge
                   ? wire_validate::validate_manifest_converge_wire(text, manifest, *deadline_ms, limit)
                   : wire_validate::validate_manifest_app_task_wire(text, manifest, stack, task, *deadline_ms, limit);
  if (!check) co_return std::unexpected(check.error());
  auto request = new_request(operation);
  request.set_workspace(text);
  // The manifest text travels in the setup config field; the operation tells the daemon how to
  // read it.
  request.set_setup_config(manifest);
  request.set_setup_deadline_ms(*deadline_ms);
  request.set_setup_output_limit(limit);
  // Converge leaves the stack field unset, in keeping with its check, which was given none.
  if (operation != wire::op::kManifestConverge) request.set_stack(stack);
  if (operation == wire::op::kManifestAppTask) {
    request.set_setup_task_name(task);
    // Zero stands for no lease. A lease that is negative or shorter than a millisecond would also
    // be sent as 0, which is why follow_manifest_app_task checks its range beforehand.
    request.set_follow_lease_ms(lease ? whole_ms(*lease).value_or(0) : 0);
  }
  const char* wrong_reply = operation == wire::op::kManifestEnsure     ? "unexpected manifest ensure response"
                            : operation == wire::op::kManifestConverge ? "unexpected manifest converge response"
                                                                       : "unexpected manifest app task response";
  auto accepted = co_await exchange_as<wire::JobAcceptedReply>(*this, std::move(request), wrong_reply);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return accepted->job_id;
}

Async<std::expected<std::uint64_t, Error>> Client::submit_manifest_ensure(std::filesystem::path workspace,
                                                                          std::string stack, std::string manifest,
                                                                          std::chrono::nanoseconds deadline,
                                                                          std::uint64_t output_limit) const {
  // The parameters change places here: this method takes the stack before the manifest,
  // submit_manifest the manifest before the stack. Both are strings, so the compiler would not
  // notice a swap.
  auto op = submit_manifest(wire::op::kManifestEnsure, std::move(workspace), std::move(manifest), std::move(stack), {},
                            deadline, output_limit, std::nullopt);
  co_return co_await std::move(op);
}

Async<std::expected<std::uint64_t, Error>> Client::submit_manifest_converge(std::filesystem::path workspace,
                                                                            std::string manifest,
                                                                            std::chrono::nanoseconds deadline,
                                                                            std::uint64_t output_limit) const {
  // The two empty arguments are stack and task, which a converge request does not carry.
  auto op = submit_manifest(wire::op::kManifestConverge, std::move(workspace), std::move(manifest), {}, {}, deadline,
                            output_limit, std::nullopt);
  co_return co_await std::move(op);
}

// Unpacks the job request for submit_manifest. It does not check the lease, so a caller that
// passes one has to have checked its range.
Async<std::expected<std::uint64_t, Error>> Client::submit_manifest_app_task_with_lease(
    executors::ManifestAppTaskJobRequest r, std::optional<std::chrono::nanoseconds> lease) const {
  auto op = submit_manifest(wire::op::kManifestAppTask, std::move(r.workspace), std::move(r.manifest), std::move(r.stack),
                            std::move(r.task), r.deadline, r.output_limit, lease);
  co_return co_await std::move(op);
}

Async<std::expected<std::uint64_t, Error>> Client::follow_manifest_app_task(executors::ManifestAppTaskJobRequest request,
                                                                            std::chrono::nanoseconds lease) const {
  // Both ends are allowed: 1 s goes out as 1000 ms and 600 s as 600,000 ms, while a nanosecond
  // less or more is refused. The lower bound also keeps a requested lease from being rounded to
  // the 0 that means none.
  if (lease < std::chrono::seconds(1) || lease > std::chrono::seconds(600))
    co_return std::unexpected(Error::protocol("invalid manifest app task follow lease"));
  auto op = submit_manifest_app_task_with_lease(std::move(request), lease);
  co_return co_await std::move(op);
}

// With no lease the request carries a follow lease of 0, in contrast to follow_manifest_app_task.
Async<std::expected<std::uint64_t, Error>> Client::submit_manifest_app_task(executors::ManifestAppTaskJobRequest request) const {
  auto op = submit_manifest_app_task_with_lease(std::move(request), std::nullopt);
  co_return co_await std::move(op);
}

// Reports on the daemon's condition. An unreachable daemon is itself a finding here and gives a
// successful result; a daemon that answers wrongly is still an error.
Async<std::expected<DoctorReport, Error>> Client::doctor() const {
  auto reply = co_await exchange(*this, new_request(wire::op::kDoctor));
  if (!reply) {
    // This includes a daemon that was too slow to answer: a passed deadline counts as unavailable.
    if (unreachable(reply.error())) co_return DoctorReport::daemon_unavailable();
    co_return std::unexpected(reply.error());
  }
  // The pointer leads into the local reply, so the report has to be built before that goes out of
  // scope.
  auto d = reply_as<wire::DoctorReply>(*reply);
  if (!d) co_return std::unexpected(Error::protocol("unexpected doctor response"));
  DoctorReport report{d->daemon, d->registry, d->engine, d->client_version, d->server_version};
  // Empty version texts become absent ones, so that a caller does not show a blank version as if
  // it were known.
  if (report.client_version && report.client_version->empty()) report.client_version.reset();
  if (report.server_version && report.server_version->empty()) report.server_version.reset();
  co_return report;
}

// The daemon sends the view as JSON text inside its reply; it is parsed here but not checked for
// particular fields, so the caller has to expect any JSON value.
Async<std::expected<nlohmann::json, Error>> Client::jobs() const {
  auto view = co_await exchange_as<wire::JobsViewReply>(*this, new_request(wire::op::kJobsView),
                                                        "unexpected jobs response");
  if (!view) co_return std::unexpected(view.error());
  auto value = parse_one_value(view->jobs_json);
  if (!value) co_return std::unexpected(Error::protocol("malformed jobs view"));
  co_return std::move(*value);
}

// Asks the daemon to apply the removal of unmanaged resources and sums up its answer. A successful
// result can still hold failures or a refusal, so callers need to look at `failed`, `failures` and
// `refused` too.
Async<std::expected<UnmanagedApplySummary, Error>> Client::unmanaged_gc_apply(std::vector<std::string> include,
                                                                              std::uint64_t ttl_seconds,
                                                                              bool confirm) const {
  // Refused before anything is sent. Past this point the confirmation is known to be given, which
  // is why the request can set it to a plain true.
  if (!confirm) co_return std::unexpected(Error::protocol("unmanaged apply requires confirmation"));
  auto request = new_request(wire::op::kUnmanagedApply);
  // The list belongs to this coroutine, so its strings can be moved into the request.
  for (auto& id : include) request.add_unmanaged_include(std::move(id));
  request.set_unmanaged_ttl_seconds(ttl_seconds);
  request.set_gc_confirm(true);
  auto s = co_await exchange_as<wire::UnmanagedApplyReply>(*this, std::move(request),
                                                           "unexpected unmanaged apply response");
  if (!s) co_return std::unexpected(s.error());
  UnmanagedApplySummary summary;
  summary.planned = s->planned;
  summary.removed = s->removed;
  summary.failed = s->failed;
  summary.removed_bytes = static_cast<__int128>(s->removed_bytes);
  summary.failures = s->failures;
  summary.refused = s->refused;
  // An empty refusal text means there was none; leaving it in place would make a completed run
  // look refused.
  if (summary.refused && summary.refused->empty()) summary.refused.reset();
  co_return summary;
}

// ---- setup maintenance --------------------------------------------------------

namespace {

// Counts bytes, not characters, so a path with multi-byte characters reaches the limit with fewer
// of them.
constexpr std::size_t kMaxWorkspaceBytes = 8192;

// Accepts text of 1 to 8192 bytes without a NUL: 8192 bytes pass, while 8193 or an empty text do
// not. The view's length is used, so a NUL in the middle is found and does not end the text early.
bool request_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxWorkspaceBytes && text.find('\0') == std::string_view::npos;
}

// A diagnostic preview page of `workspace` from `after`, `limit` rows at the
// most: the limit is checked, then the workspace (`bad_workspace` when it is
// no request text), before the daemon is asked.
template <class R>
Async<std::expected<R, Error>> preview_as(const Client& client, std::uint32_t operation,
                                          std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit,
                                          const char* bad_workspace, const char* unexpected) {
  if (limit < 1 || limit > kMaxRegistryPageLimit)
    co_return std::unexpected(Error::protocol("invalid registry page limit"));
  // The length is tested on the converted text, since that is what is sent and the conversion may
  // change the number of bytes.
  const std::string text = vorn_base::lossy_utf8(workspace.string());
  if (!request_text(text)) co_return std::unexpected(Error::protocol(bad_workspace));
  auto request = new_request(operation);
  request.set_workspace(text);
  request.set_diagnostic_after(after);
  request.set_diagnostic_limit(limit);
  co_return co_await exchange_as<R>(client, std::move(request), unexpected);
}

// The daemon's own check of an application's request.
using ApplyCheck = diagnostics_validate::Check (*)(std::string_view workspace, std::string_view token, bool confirm);

// The confirmed application of the previewed candidate `token` in
// `workspace`, once `validate` passes the request.
template <class R>
Async<std::expected<R, Error>> apply_as(const Client& client, std::uint32_t operation, ApplyCheck validate,
                                        std::filesystem::path workspace, std::string token, bool confirm,
                                        const char* unexpected) {
  const std::string text = vorn_base::lossy_utf8(workspace.string());
  // The validator is the one place where the caller's `confirm` counts, because the request below
  // carries true regardless. A validator used here must therefore refuse false.
  auto check = validate(text, token, confirm);
  if (!check) co_return std::unexpected(check.error());
  auto request = new_request(operation);
  request.set_workspace(text);
  request.set_gc_candidate_token(std::move(token));
  request.set_gc_confirm(true);
  co_return co_await exchange_as<R>(client, std::move(request), unexpected);
}

}  // namespace

// Checks an adoption locally, then asks the daemon for it and waits for the outcome; unlike the
// setup submissions it gives no job id. A result of false is an answer from the daemon, distinct
// from an error.
Async<std::expected<bool, Error>> Client::setup_adopt(std::filesystem::path workspace, std::string setup_config,
                                                      wire::SetupPolicy policy, std::chrono::nanoseconds deadline,
                                                      std::uint64_t output_limit, bool confirm) const {
  const std::string text = vorn_base::lossy_utf8(workspace.string());
  // Must precede the cast, for the same reason as in submit_setup: a negative count would turn
  // into a huge one.
  if (deadline.count() < 0) co_return std::unexpected(Error::protocol("setup deadline too large"));
  const std::uint64_t deadline_ms = static_cast<std::uint64_t>(deadline.count()) / 1'000'000;
  if (output_limit > 4'294'967'295ULL) co_return std::unexpected(Error::protocol("setup output limit too large"));
  const auto limit = static_cast<std::uint32_t>(output_limit);
  // The caller's confirmation ends at this check; the request further down sets the flag to true
  // without looking at it again.
  auto check = wire_validate::validate_setup_adopt_input(text, setup_config, policy, deadline_ms, limit, confirm);
  if (!check) co_return std::unexpected(check.error());
  auto request = new_request(wire::op::kSetupAdopt);
  request.set_workspace(text);
  request.set_setup_config(setup_config);
  request.set_setup_policy(wire::encode_setup_policy(policy));
  request.set_setup_deadline_ms(deadline_ms);
  request.set_setup_output_limit(limit);
  request.set_setup_adopt_confirm(true);
  auto adopted = co_await exchange_as<wire::SetupAdoptReply>(*this, std::move(request), "unexpected setup adopt response");
  if (!adopted) co_return std::unexpected(adopted.error());
  co_return adopted->adopted;
}

// Pages through ensure events with the same limit range as the registry pages. No workspace is
// sent, so the page is not narrowed to one.
Async<std::expected<wire::SetupEnsureEventPageReply, Error>> Client::setup_ensure_events(std::uint64_t after,
                                                                                        std::uint32_t limit) const {
  if (limit < 1 || limit > kMaxRegistryPageLimit)
    co_return std::unexpected(Error::protocol("invalid registry page limit"));
  auto request = new_request(wire::op::kSetupEnsureEvents);
  request.set_diagnostic_after(after);
  request.set_diagnostic_limit(limit);
  co_return co_await exchange_as<wire::SetupEnsureEventPageReply>(*this, std::move(request),
                                                                  "unexpected setup ensure events response");
}

// Not a coroutine itself: it returns the task of preview_as, which refers to this client. The
// client must outlive that task; the workspace is moved into it.
Async<std::expected<wire::SetupGcPreviewReply, Error>> Client::setup_gc_preview(std::filesystem::path workspace,
                                                                                std::uint64_t after,
                                                                                std::uint32_t limit) const {
  return preview_as<wire::SetupGcPreviewReply>(
      *this, wire::op::kSetupGcPreview, std::move(workspace), after, limit, "invalid setup gc preview workspace",
      "unexpected setup gc preview response");
}

// Shares its path and limits with setup_gc_preview; the operation, the reply type and the two
// error texts set it apart.
Async<std::expected<wire::SetupReconcilePreviewReply, Error>> Client::setup_reconcile_preview(
    std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit) const {
  return preview_as<wire::SetupReconcilePreviewReply>(
      *this, wire::op::kSetupReconcilePreview, std::move(workspace), after, limit,
      "invalid setup reconcile preview workspace", "unexpected setup reconcile preview response");
}

// Hands apply_as the check that belongs to this operation. The operation and its check have to be
// changed together, since nothing in their types links them.
Async<std::expected<wire::SetupGcApplyReply, Error>> Client::setup_gc_apply(std::filesystem::path workspace,
                                                                            std::string token, bool confirm) const {
  return apply_as<wire::SetupGcApplyReply>(
      *this, wire::op::kSetupGcApply, diagnostics_validate::validate_setup_gc_apply_input, std::move(workspace),
      std::move(token), confirm, "unexpected setup gc apply response");
}

Async<std::expected<wire::ManifestVolumePreviewReply, Error>> Client::manifest_volume_gc_preview(
    std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit) const {
  return preview_as<wire::ManifestVolumePreviewReply>(
      *this, wire::op::kManifestVolumeGcPreview, std::move(workspace), after, limit,
      "invalid manifest volume gc preview workspace", "unexpected manifest volume gc preview response");
}

// Returns the same reply type as the gc preview, so a reply's type cannot show which of the two
// was asked for. The operation code alone makes that difference.
Async<std::expected<wire::ManifestVolumePreviewReply, Error>> Client::manifest_volume_release_preview(
    std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit) const {
  return preview_as<wire::ManifestVolumePreviewReply>(
      *this, wire::op::kManifestVolumeReleasePreview, std::move(workspace), after, limit,
      "invalid manifest volume release preview workspace", "unexpected manifest volume release preview response");
}

Async<std::expected<wire::ManifestVolumeApplyReply, Error>> Client::manifest_volume_gc_apply(
    std::filesystem::path workspace, std::string token, bool confirm) const {
  return apply_as<wire::ManifestVolumeApplyReply>(
      *this, wire::op::kManifestVolumeGcApply, diagnostics_validate::validate_manifest_volume_gc_apply_input,
      std::move(workspace), std::move(token), confirm, "unexpected manifest volume gc apply response");
}

// Its reply type and signature equal those of manifest_volume_gc_apply, so mixing up the operation
// or the check of the two would still compile.
Async<std::expected<wire::ManifestVolumeApplyReply, Error>> Client::manifest_volume_release_apply(
    std::filesystem::path workspace, std::string token, bool confirm) const {
  return apply_as<wire::ManifestVolumeApplyReply>(
      *this, wire::op::kManifestVolumeReleaseApply, diagnostics_validate::validate_manifest_volume_release_apply_input,
      std::move(workspace), std::move(token), confirm, "unexpected manifest volume release apply response");
}

// Takes the same route as the apply calls, with a candidate token and a confirmation, although it
// stops something instead of removing it.
Async<std::expected<wire::SetupRetiredStopReply, Error>> Client::setup_stop_retired(std::filesystem::path workspace,
                                                                                    std::string token,
                                                                                    bool confirm) const {
  return apply_as<wire::SetupRetiredStopReply>(
      *this, wire::op::kSetupRetiredStop, diagnostics_validate::validate_setup_retired_stop_input, std::move(workspace),
      std::move(token), confirm, "unexpected setup retired stop response");
}

// The repair follows the token route as well: the workspace, the token and the confirmation are
// checked before the daemon is asked.
Async<std::expected<wire::SetupReconcileRepairReply, Error>> Client::setup_reconcile_repair_missing(
    std::filesystem::path workspace, std::string token, bool confirm) const {
  return apply_as<wire::SetupReconcileRepairReply>(
      *this, wire::op::kSetupReconcileRepair, diagnostics_validate::validate_setup_reconcile_repair_missing_input,
      std::move(workspace), std::move(token), confirm, "unexpected setup reconcile repair response");
}

// Needs a confirmation but no candidate token, so it does not go through apply_as and tests
// `confirm` itself, before the path is looked at.
Async<std::expected<wire::SetupDoneReply, Error>> Client::setup_done(std::filesystem::path workspace,
                                                                     bool confirm) const {
  if (!confirm) co_return std::unexpected(Error::protocol("invalid setup done request"));
  auto canonical = diagnostics_validate::canonical_setup_done_workspace(workspace.string());
  if (!canonical) co_return std::unexpected(canonical.error());
  auto request = new_request(wire::op::kSetupDone);
  // What is sent is the canonical form the check returned, not the path as the caller wrote it.
  request.set_workspace(*canonical);
  request.set_setup_done_confirm(true);
  co_return co_await exchange_as<wire::SetupDoneReply>(*this, std::move(request), "unexpected setup done response");
}

}  // namespace vorn_service::client
