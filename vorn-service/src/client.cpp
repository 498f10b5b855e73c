/*
 * Sends typed requests to the daemon of one state directory and turns its replies into client
 * results. A request starts in new_request, goes through the local exchange, which picks the time
 * allowance, and reaches the transport by Client::call_within. reply_as then tests whether the
 * reply is of the kind that was asked for. Transport errors are passed on and a reply of another
 * kind becomes a protocol error, but doctor and shutdown_and_wait read certain failures as an
 * answer. The methods are coroutines and keep nothing from one call to the next.
 */
#include "vorn_service/client.hpp"

#include <utility>

#include "vorn_service/transport.hpp"

namespace vorn_service::client {

namespace ae = hosket_api::async_engine;

namespace {

// Gives null when the reply holds another kind. The pointer leads into the reply itself, so the
// reply must outlive it.
template <class T>
const T* reply_as(const wire::Reply& reply) {
  return std::get_if<T>(&reply);
}

// One exchange with the allowance the daemon's own budget for the request
// implies, so a reply the daemon sends in time is never thrown away.
Async<std::expected<wire::Reply, Error>> exchange(const Client& client, const wire::Request& request) {
  co_return co_await client.call_within(request, transport::reply_allowance(request));
}

// Errors that mean no daemon could be reached, as opposed to one that
// answered wrongly.
bool unreachable(const Error& error) {
  // Protocol errors are left out on purpose of this list: doctor passes them on as errors, while
  // the kinds named here become a report.
  return error.is<Error::Io>() || error.is<Error::Deadline>() || error.is<Error::EndpointOccupied>() ||
         error.is<Error::ActorClosed>();
}

// Parses exactly one JSON value with nothing but white space after it.
std::optional<nlohmann::json> parse_one_value(const std::string& text) {
  try {
    // parse throws on malformed or trailing text; the handler turns that into an empty result, so
    // bad data from the daemon does not leave the coroutine as an exception.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Sets the two fields that every request here carries; the caller adds those that belong to its
// operation.
wire::Request new_request(std::uint32_t operation) {
  wire::Request request;
  request.set_protocol_version(wire::kProtocolVersion);
  request.set_operation(operation);
  return request;
}

Async<std::expected<wire::Reply, Error>> Client::call_within(const wire::Request& request,
                                                             Duration allowance) const {
  // The state directory is the only thing that tells the transport which daemon to reach.
  co_return co_await transport::exchange(state_dir_, request, allowance);
}

Async<std::expected<std::string, Error>> Client::daemon_version() const {
  // exchange takes its request by reference. The temporary made here lives until the whole
  // co_await expression is done, so it stays valid while the exchange is suspended.
  auto reply = co_await exchange(*this, new_request(wire::op::kVersion));
  if (!reply) co_return std::unexpected(reply.error());
  auto version = reply_as<wire::VersionReply>(*reply);
  if (!version) co_return std::unexpected(Error::protocol("unexpected ping response"));
  co_return version->daemon_version;
}

// Asks for the version and drops it, so any daemon that answers properly counts as alive, whatever
// its version.
Async<std::expected<void, Error>> Client::ping() const {
  auto version = co_await daemon_version();
  if (!version) co_return std::unexpected(version.error());
  co_return std::expected<void, Error>{};
}

Async<std::expected<Status, Error>> Client::status() const {
  auto reply = co_await exchange(*this, new_request(wire::op::kStatus));
  if (!reply) co_return std::unexpected(reply.error());
  auto s = reply_as<wire::StatusReply>(*reply);
  if (!s) co_return std::unexpected(Error::protocol("unexpected status response"));
  // The values are matched by position, so their order has to follow the fields of Status.
  co_return Status{s->registry_id, s->schema_version, s->resources, s->leases, s->sessions,
                   s->reconciliation_required};
}

// The shutdown reply is only the beginning of the stop. The method then pings until a ping fails
// in a way that shows the daemon is gone, and reports a deadline error if that takes too long.
Async<std::expected<void, Error>> Client::shutdown_and_wait(Duration wait) const {
  auto reply = co_await exchange(*this, new_request(wire::op::kShutdown));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply_as<wire::ShutdownReply>(*reply)) co_return std::unexpected(Error::protocol("unexpected shutdown response"));
  // Counting starts after the shutdown reply, so the time spent on that exchange is not part of
  // the wait.
  auto deadline = ae::Deadline::after(wait);
  for (;;) {
    auto pinged = co_await ping();
    // A stopping daemon keeps its listener open while it drains, so a ping
    // that waited out its allowance reached a daemon that still exists.
    // Every other failure (no socket, refused, closed unanswered) means the
    // daemon is gone.
    if (!pinged && !pinged.error().is<Error::Deadline>()) co_return std::expected<void, Error>{};
    // Tested only after a ping, so even a wait of zero makes one attempt, and a daemon found gone
    // after the deadline still counts as success. The last ping may carry the call past the
    // deadline by its own allowance.
    if (deadline.is_elapsed()) co_return std::unexpected(Error::deadline());
    co_await ae::sleep(kShutdownPollInterval);
  }
}

Async<std::expected<JobStatus, Error>> Client::job_status(std::uint64_t job_id) const {
  auto request = new_request(wire::op::kJobStatus);
  request.set_job_id(job_id);
  auto reply = co_await exchange(*this, request);
  if (!reply) co_return std::unexpected(reply.error());
  auto s = reply_as<wire::JobStatusReply>(*reply);
  if (!s) co_return std::unexpected(Error::protocol("unexpected job status response"));
  JobStatus status{s->job_id, s->state, s->error};
  // An empty text is treated as no error, so callers need to test only whether a value is present.
  if (status.error && status.error->empty()) status.error.reset();
  co_return status;
}

Async<std::expected<void, Error>> Client::cancel_job(std::uint64_t job_id) const {
  auto request = new_request(wire::op::kCancelJob);
  request.set_job_id(job_id);
  auto reply = co_await exchange(*this, request);
  if (!reply) co_return std::unexpected(reply.error());
  // The reply's kind is the whole confirmation; none of its content is read.
  if (!reply_as<wire::JobCancelledReply>(*reply))
    co_return std::unexpected(Error::protocol("unexpected job cancel response"));
  co_return std::expected<void, Error>{};
}

Async<std::expected<JobLogPage, Error>> Client::job_logs(std::uint64_t job_id, std::uint64_t after,
                                                         std::uint32_t limit) const {
  auto request = new_request(wire::op::kJobLogs);
  request.set_job_id(job_id);
  request.set_log_after(after);
  request.set_log_limit(limit);
  auto reply = co_await exchange(*this, request);
  if (!reply) co_return std::unexpected(reply.error());
  auto page = reply_as<wire::JobLogPageReply>(*reply);
  if (!page) co_return std::unexpected(Error::protocol("unexpected job logs response"));
  JobLogPage out;
  out.records.reserve(page->lines.size());
  for (const auto& line : page->lines) out.records.push_back(JobLogRecord{line.cursor, line.line});
  out.retained_from = page->retained_from;
  // Taken from the reply and not from the last record, so a page without lines still carries a
  // cursor.
  out.next = page->next_cursor;
  out.gap = page->gap;
  co_return out;
}

Async<std::expected<RegistryResourcePage, Error>> Client::registry_resources(std::uint64_t after,
                                                                             std::uint32_t limit) const {
  // Refuses 0 and anything above the maximum before a request is built, so a bad limit costs no
  // exchange.
  if (limit < 1 || limit > kMaxRegistryPageLimit)
    co_return std::unexpected(Error::protocol("invalid registry page limit"));
  auto request = new_request(wire::op::kRegistryResources);
  request.set_diagnostic_after(after);
  request.set_diagnostic_limit(limit);
  auto reply = co_await exchange(*this, request);
  if (!reply) co_return std::unexpected(reply.error());
  auto page = reply_as<wire::ResourcePageReply>(*reply);
  if (!page) co_return std::unexpected(Error::protocol("unexpected registry resources response"));
  co_return RegistryResourcePage{page->resources, page->next};
}

Async<std::expected<DoctorReport, Error>> Client::doctor() const {
  auto reply = co_await exchange(*this, new_request(wire::op::kDoctor));
  if (!reply) {
    // A daemon that cannot be reached is a valid finding here, so the caller gets a successful
    // result holding a report. Other errors are still returned as errors.
    if (unreachable(reply.error())) co_return DoctorReport::daemon_unavailable();
    co_return std::unexpected(reply.error());
  }
  auto d = reply_as<wire::DoctorReply>(*reply);
  if (!d) co_return std::unexpected(Error::protocol("unexpected doctor response"));
  DoctorReport report{d->daemon, d->registry, d->engine, d->client_version, d->server_version};
  // Empty version texts become absent values, so a report never shows a version that is present
  // but blank.
  if (report.client_version && report.client_version->empty()) report.client_version.reset();
  if (report.server_version && report.server_version->empty()) report.server_version.reset();
  co_return report;
}

Async<std::expected<nlohmann::json, Error>> Client::jobs() const {
  auto reply = co_await exchange(*this, new_request(wire::op::kJobsView));
  if (!reply) co_return std::unexpected(reply.error());
  auto view = reply_as<wire::JobsViewReply>(*reply);
  if (!view) co_return std::unexpected(Error::protocol("unexpected jobs response"));
  // The jobs view travels as JSON text inside the reply, so it can be malformed even when the
  // reply has the right kind; the two cases get different error texts.
  auto value = parse_one_value(view->jobs_json);
  if (!value) co_return std::unexpected(Error::protocol("malformed jobs view"));
  co_return std::move(*value);
}

Async<std::expected<UnmanagedApplySummary, Error>> Client::unmanaged_gc_apply(std::vector<std::string> include,
                                                                              std::uint64_t ttl_seconds,
                                                                              bool confirm) const {
  // Without confirmation nothing is sent at all. This is also why the request can set its confirm
  // field to a plain true further down.
  if (!confirm) co_return std::unexpected(Error::protocol("unmanaged apply requires confirmation"));
  auto request = new_request(wire::op::kUnmanagedApply);
  // The list was taken by value, so its strings can be moved into the request; include must not be
  // read after this loop.
  for (auto& id : include) request.add_unmanaged_include(std::move(id));
  request.set_unmanaged_ttl_seconds(ttl_seconds);
  request.set_gc_confirm(true);
  auto reply = co_await exchange(*this, request);
  if (!reply) co_return std::unexpected(reply.error());
  auto s = reply_as<wire::UnmanagedApplyReply>(*reply);
  if (!s) co_return std::unexpected(Error::protocol("unexpected unmanaged apply response"));
  UnmanagedApplySummary summary;
  summary.planned = s->planned;
  summary.removed = s->removed;
  summary.failed = s->failed;
  summary.removed_bytes = static_cast<__int128>(s->removed_bytes);
  // A successful result can still carry failures or a refusal, so callers have to look at these
  // fields as well as at the error.
  summary.failures = s->failures;
  summary.refused = s->refused;
  if (summary.refused && summary.refused->empty()) summary.refused.reset();
  co_return summary;
}

}  // namespace vorn_service::client
