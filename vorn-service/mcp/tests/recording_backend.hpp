/*
 * Answers the operations of a Backend from public fields, so tool calls can be tested without a
 * daemon. Nearly all overrides go through answer(), which logs the call first and then gives
 * either an error or a copy of a reply field. CI tools take another path: ci() hands out a backend
 * whose operations fail whatever the test has set. A test sets the fields, passes the object to
 * the call and then reads the log, which is never cleared, so counts for one call need a fresh
 * object.
 */
#pragma once
// A Backend that records which operation each call reached and with what,
// and answers with the records a test sets: replies a daemon cannot easily
// produce (non-finite times, counts above 2^53, paths that are not UTF-8),
// or the failure of every operation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/mcp/backend.hpp"

namespace mcp_test {

namespace be = vorn_service::mcp::backend;
namespace ex = vorn_service::executors;
namespace wire = vorn_service::wire;
namespace client = vorn_service::client;

// A CI backend whose every operation fails as a daemon that is not there.
class AbsentCi final : public vorn_service::ci::mcp::CiBackend {
 public:
  // The error is the same for every reply type; T only lets each override return its own result
  // type.
  template <class T>
  static be::Result<T> absent() {
    return std::unexpected(vorn_service::Error::deadline());
  }
  // The parameters have no names because they are neither used nor logged: what a CI tool passed
  // on cannot be checked through this class.
  be::Result<vorn_service::ci::reply::SubmitReply> ci_submit(vorn_service::ci::client::SubmitOptions) const override {
    return absent<vorn_service::ci::reply::SubmitReply>();
  }
  be::Result<vorn_service::ci::reply::ListReply> ci_list(std::optional<std::string>,
                                                          std::optional<vorn_service::ci::wire::RunState>,
                                                          std::optional<std::uint64_t>) const override {
    return absent<vorn_service::ci::reply::ListReply>();
  }
  be::Result<vorn_service::ci::reply::RunView> ci_show(std::string, bool) const override {
    return absent<vorn_service::ci::reply::RunView>();
  }
  be::Result<vorn_service::ci::reply::LogsReply> ci_logs(vorn_service::ci::mcp::LogsRequest) const override {
    return absent<vorn_service::ci::reply::LogsReply>();
  }
  be::Result<vorn_service::ci::reply::CancelReply> ci_cancel(std::string) const override {
    return absent<vorn_service::ci::reply::CancelReply>();
  }
  be::Result<vorn_service::ci::reply::SubmitReply> ci_retry(std::string, std::optional<std::string>) const override {
    return absent<vorn_service::ci::reply::SubmitReply>();
  }
  be::Result<vorn_service::ci::reply::RunReport> ci_report(std::string, std::optional<std::uint64_t>) const override {
    return absent<vorn_service::ci::reply::RunReport>();
  }
  be::Result<vorn_service::ci::reply::RunnersReply> ci_runners(vorn_service::ci::wire::RunnerAction) const override {
    return absent<vorn_service::ci::reply::RunnersReply>();
  }
};

// The overrides are const, as the interface asks, so the log has to be mutable. It has no lock, so
// calls should come from one thread at a time.
class RecordingBackend final : public be::Backend {
 public:
  // One reached operation: its name and its arguments as JSON.
  struct Call {
    std::string operation;
    // An array in parameter order, or null for an operation without parameters. For example
    // registry_resources with after 5 and limit 10 is logged as [5,10].
    nlohmann::json arguments;
  };
  mutable std::vector<Call> calls;
  // Every daemon operation fails (setup planning too).
  bool fail = false;

  // The numbers differ from one another so that a mix-up of fields shows in the written result.
  client::Status status_reply{"reg-1", 4, 1, 2, 3, false};
  nlohmann::json jobs_reply = nlohmann::json{{"jobs", nlohmann::json::array()}};
  client::DoctorReport doctor_reply = client::DoctorReport::daemon_unavailable();
  client::RegistryResourcePage resources_reply;
  wire::SetupEnsureEventPageReply events_reply;
  wire::SetupGcPreviewReply gc_preview_reply;
  // Shared by the gc preview and the release preview; only the logged operation name tells which
  // of them was called.
  wire::ManifestVolumePreviewReply volume_preview_reply;
  wire::SetupReconcilePreviewReply reconcile_reply;
  // Shared by all the operations that take a workspace and a token, so a change here affects each
  // of them.
  be::Flags flags_reply{true, false};
  wire::SetupDoneReply done_reply{2, 3};
  // Returned for any id. The requested id is found only in the log, and a test that needs the two
  // to agree must set it here.
  client::JobStatus job_reply{9, "Running", std::nullopt};
  client::JobLogPage logs_reply;
  vorn_setup::SetupPlan plan_reply;
  // The job id that every submit operation returns.
  std::uint64_t job_id_reply = 41;

  template <class T>
  be::Result<T> answer(std::string operation, nlohmann::json arguments, T value) const {
    // Logged before the failure check, so a failed operation still counts as reached. Tests rely
    // on this to tell a refusal before the backend from a failure in it.
    calls.push_back({std::move(operation), std::move(arguments)});
    if (fail) return std::unexpected(vorn_service::Error::protocol("daemon error"));
    return value;
  }
  // Keeps the bytes of the path as they are. A path that is not UTF-8 can be stored and compared
  // in the log, but dumping such an entry as JSON would throw.
  static std::string text(const std::filesystem::path& p) { return p.string(); }
  // Only Offline is told apart; any other value is logged as "refresh".
  static nlohmann::json policy(wire::SetupPolicy p) { return p == wire::SetupPolicy::Offline ? "offline" : "refresh"; }
  static nlohmann::json millis(std::chrono::nanoseconds d) {
    // The cast cuts off fractions: 1500000 ns is logged as 1 and 999999 ns as 0. A deadline given
    // in whole milliseconds comes back unchanged.
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  be::Result<client::Status> status() const override { return answer("status", nullptr, status_reply); }
  be::Result<nlohmann::json> jobs() const override { return answer("jobs", nullptr, jobs_reply); }
  be::Result<client::DoctorReport> doctor() const override { return answer("doctor", nullptr, doctor_reply); }
  be::Result<client::RegistryResourcePage> registry_resources(std::uint64_t after, std::uint32_t limit) const override {
    // The log holds the values the tool layer passed on, so defaults it filled in for missing
    // arguments can be checked here.
    return answer("registry_resources", {after, limit}, resources_reply);
  }
  be::Result<wire::SetupEnsureEventPageReply> setup_ensure_events(std::uint64_t after,
                                                                  std::uint32_t limit) const override {
    return answer("setup_ensure_events", {after, limit}, events_reply);
  }
  be::Result<wire::SetupGcPreviewReply> setup_gc_preview(std::filesystem::path w, std::uint64_t after,
                                                         std::uint32_t limit) const override {
    return answer("setup_gc_preview", {text(w), after, limit}, gc_preview_reply);
  }
  be::Result<wire::ManifestVolumePreviewReply> manifest_volume_gc_preview(std::filesystem::path w, std::uint64_t after,
                                                                          std::uint32_t limit) const override {
    return answer("manifest_volume_gc_preview", {text(w), after, limit}, volume_preview_reply);
  }
  be::Result<be::Flags> manifest_volume_gc_apply(std::filesystem::path w, std::string token) const override {
    // The token is logged but not checked, so any token gets the same reply.
    return answer("manifest_volume_gc_apply", {text(w), token}, flags_reply);
  }
  be::Result<wire::ManifestVolumePreviewReply> manifest_volume_release_preview(std::filesystem::path w,
                                                                               std::uint64_t after,
                                                                               std::uint32_t limit) const override {
    return answer("manifest_volume_release_preview", {text(w), after, limit}, volume_preview_reply);
  }
  be::Result<be::Flags> manifest_volume_release_apply(std::filesystem::path w, std::string token) const override {
    return answer("manifest_volume_release_apply", {text(w), token}, flags_reply);
  }
  be::Result<wire::SetupReconcilePreviewReply> setup_reconcile_preview(std::filesystem::path w, std::uint64_t after,
                                                                       std::uint32_t limit) const override {
    return answer("setup_reconcile_preview", {text(w), after, limit}, reconcile_reply);
  }
  be::Result<be::Flags> setup_reconcile_repair_missing(std::filesystem::path w, std::string token) const override {
    return answer("setup_reconcile_repair_missing", {text(w), token}, flags_reply);
  }
  be::Result<be::Flags> setup_gc_apply(std::filesystem::path w, std::string token) const override {
    return answer("setup_gc_apply", {text(w), token}, flags_reply);
  }
  be::Result<be::Flags> setup_stop_retired(std::filesystem::path w, std::string token) const override {
    return answer("setup_stop_retired", {text(w), token}, flags_reply);
  }
  be::Result<wire::SetupDoneReply> setup_done(std::filesystem::path w) const override {
    return answer("setup_done", {text(w)}, done_reply);
  }
  // The reply is the constant true and not a field, so only the fail switch can change the
  // outcome. The confirmation is logged last, which lets a test see that it was carried into the
  // request.
  be::Result<bool> setup_adopt(ex::SetupAdoptRequest r) const override {
    return answer("setup_adopt",
                  {text(r.workspace), r.setup_config, policy(r.policy), millis(r.deadline), r.output_limit, r.confirmed},
                  true);
  }
  be::Result<client::JobStatus> job_status(std::uint64_t id) const override {
    return answer("job_status", {id}, job_reply);
  }
  be::Result<client::JobLogPage> job_logs(std::uint64_t id, std::uint64_t after, std::uint32_t limit) const override {
    return answer("job_logs", {id, after, limit}, logs_reply);
  }
  be::Result<void> cancel_job(std::uint64_t id) const override {
    // answer() needs a value to return and this operation has none, so the logging and the failure
    // are written out here in the same order. The error is a deadline and not the protocol error
    // of the others, which gives tests a second kind of failure.
    calls.push_back({"cancel_job", {id}});
    if (fail) return std::unexpected(vorn_service::Error::deadline());
    return {};
  }
  be::Result<vorn_setup::SetupPlan> setup_plan(std::string w, std::string locator,
                                               wire::SetupPolicy p) const override {
    // The workspace is already a string here, unlike in the other operations, so it is logged
    // without text().
    return answer("setup_plan", {w, locator, policy(p)}, plan_reply);
  }
  be::Result<std::uint64_t> submit_setup_prepare(ex::SetupPrepareRequest r) const override {
    return answer("submit_setup_prepare",
                  {text(r.workspace), r.setup_config, policy(r.policy), millis(r.deadline), r.output_limit},
                  job_id_reply);
  }
  be::Result<std::uint64_t> submit_setup_ensure(ex::SetupPrepareRequest r) const override {
    // Takes the same request type and logs the same array as the prepare operation; the name is
    // the only difference in the log.
    return answer("submit_setup_ensure",
                  {text(r.workspace), r.setup_config, policy(r.policy), millis(r.deadline), r.output_limit},
                  job_id_reply);
  }
  be::Result<std::uint64_t> submit_manifest_ensure(ex::ManifestEnsureJobRequest r) const override {
    // Manifest requests have no policy; the stack stands in its place in the array.
    return answer("submit_manifest_ensure", {text(r.workspace), r.manifest, r.stack, millis(r.deadline), r.output_limit},
                  job_id_reply);
  }
  be::Result<std::uint64_t> submit_manifest_converge(ex::ManifestConvergeJobRequest r) const override {
    return answer("submit_manifest_converge", {text(r.workspace), r.manifest, millis(r.deadline), r.output_limit},
                  job_id_reply);
  }
  be::Result<std::uint64_t> submit_manifest_app_task(ex::ManifestAppTaskJobRequest r) const override {
    // The task comes after the stack and before the two limits, so the deadline is at index 4 here
    // but at index 3 for an ensure.
    return answer("submit_manifest_app_task",
                  {text(r.workspace), r.manifest, r.stack, r.task, millis(r.deadline), r.output_limit}, job_id_reply);
  }
  be::Result<std::uint64_t> submit_setup_task(ex::SetupTaskJobRequest r) const override {
    return answer("submit_setup_task",
                  {text(r.workspace), r.setup_config, policy(r.policy), r.task, millis(r.deadline), r.output_limit},
                  job_id_reply);
  }
  be::Result<std::uint64_t> submit_setup_app_task(ex::SetupAppTaskJobRequest r) const override {
    // Logged in the same form as submit_setup_task although the request type is another one, so a
    // test must compare the name to tell the two apart.
    return answer("submit_setup_app_task",
                  {text(r.workspace), r.setup_config, policy(r.policy), r.task, millis(r.deadline), r.output_limit},
                  job_id_reply);
  }
  // Each call makes a new object that the caller owns. The request is logged under the name "ci",
  // which reached() filters out, and the fail switch has no effect on it.
  std::unique_ptr<vorn_service::ci::mcp::CiBackend> ci() const override {
    calls.push_back({"ci", nullptr});
    return std::make_unique<AbsentCi>();
  }

  // The operations reached, without the CI backend every call asks for.
  std::vector<std::string> reached() const {
    // Keeps the order of the calls and any repeats, so the size is the number of operations made
    // and not of different ones.
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.operation != "ci") out.push_back(c.operation);
    return out;
  }
};

}  // namespace mcp_test
