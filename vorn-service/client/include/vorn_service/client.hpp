#pragma once
// The daemon client: the one road from every front end (command line, MCP
// server, Python module) to the daemon. Each operation is one exchange on a
// fresh connection: resolve the endpoint from the state directory, connect,
// check that the daemon runs as this user, write one request frame, read one
// reply frame within the operation's allowance, close. No pooling, no retry;
// every failure is returned as a vorn_service::Error and the Client stays
// usable.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/diagnostics.hpp"
#include "vorn_service/transport_error.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::client {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
using Duration = std::chrono::steady_clock::duration;

// Reply allowances of the operations here.
inline constexpr std::chrono::seconds kOperationAllowance{3};
inline constexpr std::chrono::seconds kShutdownAllowance{23};
// Pause between the pings with which shutdown_and_wait watches the daemon go.
inline constexpr std::chrono::milliseconds kShutdownPollInterval{20};
// Page limit of the registry resource pages.
inline constexpr std::uint32_t kMaxRegistryPageLimit = 64;

// ---- results -----------------------------------------------------------------

// The registry's counters as the daemon reports them.
struct Status {
  std::string registry_id;
  std::uint32_t schema_version = 0;
  std::uint64_t resources = 0, leases = 0, sessions = 0;
  bool reconciliation_required = false;
  bool operator==(const Status&) const = default;
};

struct JobStatus {
  std::uint64_t id = 0;
  std::string state;                 // "Queued", "Running", ... as the daemon wrote it
  std::optional<std::string> error;  // absent when the daemon sent an empty one
  bool operator==(const JobStatus&) const = default;
};

struct JobLogRecord {
  std::uint64_t cursor = 0;
  std::string line;
  bool operator==(const JobLogRecord&) const = default;
};

struct JobLogPage {
  std::vector<JobLogRecord> records;
  std::uint64_t retained_from = 0;
  std::uint64_t next = 0;  // the cursor to ask for the next page with
  bool gap = false;        // lines were dropped before this reader saw them
  bool operator==(const JobLogPage&) const = default;
};

using RegistryResourceDiagnostic = wire::ResourceDiagnostic;

struct RegistryResourcePage {
  std::vector<RegistryResourceDiagnostic> records;
  std::optional<std::uint64_t> next;  // absent on the last page
  bool operator==(const RegistryResourcePage&) const = default;
};

// daemon, registry and engine status words and the Docker versions;
// DoctorReport::daemon_unavailable is what no answering daemon gives.
using DoctorReport = diagnostics::DoctorReport;

struct UnmanagedApplySummary {
  std::uint64_t planned = 0, removed = 0, failed = 0;
  __int128 removed_bytes = 0;
  std::vector<std::string> failures;
  std::optional<std::string> refused;  // absent when the daemon sent an empty one
  bool operator==(const UnmanagedApplySummary&) const = default;
};

// ---- the client ----------------------------------------------------------------

// Bound to one state directory, the one the daemon serves. Holds nothing
// else; any number of calls may run on it at once, each on its own connection.
class Client {
 public:
  explicit Client(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}

  const std::filesystem::path& state_dir() const { return state_dir_; }

  // One exchange: the request goes out as given (the caller sets the protocol
  // version, the operation and its fields) and the decoded reply comes back,
  // or the exchange's error: Io, Deadline (connect 3 s, write 3 s, reply
  // within `allowance` from the end of the write), Unauthorized (another
  // user's daemon; nothing written), Protocol "encode", "frame encode",
  // "frame too large", "bad frame", "eof", "response frame", "reply decode",
  // "unsupported protocol", "unknown operation" or "daemon error".
  Async<std::expected<wire::Reply, Error>> call_within(const wire::Request& request, Duration allowance) const;

  // The daemon's release text (operation 1).
  Async<std::expected<std::string, Error>> daemon_version() const;
  // A daemon_version exchange whose text is dropped.
  Async<std::expected<void, Error>> ping() const;
  // Operation 2.
  Async<std::expected<Status, Error>> status() const;
  // Sends the shutdown request (23 s allowance), then pings every 20 ms until
  // the daemon stops answering (success) or `wait` has passed while it still
  // answers (Deadline).
  Async<std::expected<void, Error>> shutdown_and_wait(Duration wait) const;
  // Operations 5, 6 and 7. The log limit goes to the daemon unchanged.
  Async<std::expected<JobStatus, Error>> job_status(std::uint64_t job_id) const;
  Async<std::expected<void, Error>> cancel_job(std::uint64_t job_id) const;
  Async<std::expected<JobLogPage, Error>> job_logs(std::uint64_t job_id, std::uint64_t after,
                                                   std::uint32_t limit) const;
  // Operation 11; a limit outside 1..=64 is refused before any connection
  // ("invalid registry page limit").
  Async<std::expected<RegistryResourcePage, Error>> registry_resources(std::uint64_t after,
                                                                       std::uint32_t limit) const;
  // Operation 13. A daemon that cannot be reached (Io, Deadline,
  // EndpointOccupied, ActorClosed) gives DoctorReport::daemon_unavailable.
  Async<std::expected<DoctorReport, Error>> doctor() const;
  // Operation 37: the daemon's jobs view, parsed as one JSON value
  // ("malformed jobs view" otherwise).
  Async<std::expected<nlohmann::json, Error>> jobs() const;
  // Operation 35: removes the opted-in unmanaged objects. Without
  // `confirm`, "unmanaged apply requires confirmation" and nothing is sent;
  // ids and TTL (0: the daemon's default) go to the daemon unchecked.
  Async<std::expected<UnmanagedApplySummary, Error>> unmanaged_gc_apply(std::vector<std::string> include,
                                                                        std::uint64_t ttl_seconds,
                                                                        bool confirm) const;

  // Operations 8, 10, 9 and 21: queue a setup job and give its id. The
  // workspace must be UTF-8 ("setup workspace is not UTF-8"), the deadline fit
  // in 64-bit milliseconds ("setup deadline too large"), the output limit in
  // 32 bits ("setup output limit too large"); then the shared request checks.
  Async<std::expected<std::uint64_t, Error>> submit_setup_prepare(std::filesystem::path workspace,
                                                                  std::string setup_config, wire::SetupPolicy policy,
                                                                  std::chrono::nanoseconds deadline,
                                                                  std::uint64_t output_limit) const;
  Async<std::expected<std::uint64_t, Error>> submit_setup_ensure(std::filesystem::path workspace,
                                                                 std::string setup_config, wire::SetupPolicy policy,
                                                                 std::chrono::nanoseconds deadline,
                                                                 std::uint64_t output_limit) const;
  Async<std::expected<std::uint64_t, Error>> submit_setup_task(std::filesystem::path workspace,
                                                               std::string setup_config, std::string task,
                                                               wire::SetupPolicy policy,
                                                               std::chrono::nanoseconds deadline,
                                                               std::uint64_t output_limit) const;
  Async<std::expected<std::uint64_t, Error>> submit_setup_app_task(std::filesystem::path workspace,
                                                                   std::string setup_config, std::string task,
                                                                   wire::SetupPolicy policy,
                                                                   std::chrono::nanoseconds deadline,
                                                                   std::uint64_t output_limit) const;

  // Operation 17: adoption of an existing managed container, run inside the
  // connection. Without `confirm`, "setup adoption requires confirmation"
  // and nothing is sent; the workspace is sent with bad bytes replaced.
  Async<std::expected<bool, Error>> setup_adopt(std::filesystem::path workspace, std::string setup_config,
                                                wire::SetupPolicy policy, std::chrono::nanoseconds deadline,
                                                std::uint64_t output_limit, bool confirm) const;
  // Operation 12: the setup-ensure events, newest first.
  Async<std::expected<wire::SetupEnsureEventPageReply, Error>> setup_ensure_events(std::uint64_t after,
                                                                                  std::uint32_t limit) const;
  // Operations 14 and 19. A limit outside 1..=64 gives "invalid registry
  // page limit"; the workspace (bad bytes replaced) must be 1..=8192 bytes
  // without NUL ("invalid setup gc preview workspace", "invalid setup
  // reconcile preview workspace").
  Async<std::expected<wire::SetupGcPreviewReply, Error>> setup_gc_preview(std::filesystem::path workspace,
                                                                          std::uint64_t after,
                                                                          std::uint32_t limit) const;
  Async<std::expected<wire::SetupReconcilePreviewReply, Error>> setup_reconcile_preview(
      std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit) const;
  // Operations 15, 18 and 20 with a token of a preview; the apply checks run
  // before anything is sent.
  Async<std::expected<wire::SetupGcApplyReply, Error>> setup_gc_apply(std::filesystem::path workspace,
                                                                      std::string token, bool confirm) const;
  Async<std::expected<wire::SetupRetiredStopReply, Error>> setup_stop_retired(std::filesystem::path workspace,
                                                                              std::string token,
                                                                              bool confirm) const;
  Async<std::expected<wire::SetupReconcileRepairReply, Error>> setup_reconcile_repair_missing(
      std::filesystem::path workspace, std::string token, bool confirm) const;
  // Operations 31 and 33: a limit outside 1..=64 gives "invalid registry page
  // limit"; the workspace as for the setup previews ("invalid manifest volume
  // gc preview workspace", "invalid manifest volume release preview
  // workspace").
  Async<std::expected<wire::ManifestVolumePreviewReply, Error>> manifest_volume_gc_preview(
      std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit) const;
  Async<std::expected<wire::ManifestVolumePreviewReply, Error>> manifest_volume_release_preview(
      std::filesystem::path workspace, std::uint64_t after, std::uint32_t limit) const;
  // Operations 32 and 34 with a token of the matching preview.
  Async<std::expected<wire::ManifestVolumeApplyReply, Error>> manifest_volume_gc_apply(std::filesystem::path workspace,
                                                                                     std::string token,
                                                                                     bool confirm) const;
  Async<std::expected<wire::ManifestVolumeApplyReply, Error>> manifest_volume_release_apply(
      std::filesystem::path workspace, std::string token, bool confirm) const;
  // Operation 16 with the workspace resolved here first; without `confirm`,
  // "invalid setup done request".
  Async<std::expected<wire::SetupDoneReply, Error>> setup_done(std::filesystem::path workspace, bool confirm) const;
  // Operations 22, 24 and 23: queue a manifest job and give its id. The
  // workspace must be UTF-8 ("manifest workspace is not UTF-8"), the deadline
  // fit in 64-bit milliseconds ("manifest deadline too large"), the output
  // limit in 32 bits ("manifest output limit too large"); then the shared
  // request checks. A follow lease must be 1 s to 600 s ("invalid manifest
  // app task follow lease").
  Async<std::expected<std::uint64_t, Error>> submit_manifest_ensure(std::filesystem::path workspace, std::string stack,
                                                                    std::string manifest,
                                                                    std::chrono::nanoseconds deadline,
                                                                    std::uint64_t output_limit) const;
  Async<std::expected<std::uint64_t, Error>> submit_manifest_converge(std::filesystem::path workspace,
                                                                      std::string manifest,
                                                                      std::chrono::nanoseconds deadline,
                                                                      std::uint64_t output_limit) const;
  Async<std::expected<std::uint64_t, Error>> follow_manifest_app_task(executors::ManifestAppTaskJobRequest request,
                                                                      std::chrono::nanoseconds lease) const;
  Async<std::expected<std::uint64_t, Error>> submit_manifest_app_task_with_lease(
      executors::ManifestAppTaskJobRequest request, std::optional<std::chrono::nanoseconds> lease) const;
  Async<std::expected<std::uint64_t, Error>> submit_manifest_app_task(executors::ManifestAppTaskJobRequest request) const;

 private:
  Async<std::expected<std::uint64_t, Error>> submit_manifest(std::uint32_t operation, std::filesystem::path workspace,
                                                             std::string manifest, std::string stack, std::string task,
                                                             std::chrono::nanoseconds deadline,
                                                             std::uint64_t output_limit,
                                                             std::optional<std::chrono::nanoseconds> lease) const;
  Async<std::expected<std::uint64_t, Error>> submit_setup(std::uint32_t operation, std::filesystem::path workspace,
                                                          std::string setup_config, std::optional<std::string> task,
                                                          wire::SetupPolicy policy, std::chrono::nanoseconds deadline,
                                                          std::uint64_t output_limit) const;
  std::filesystem::path state_dir_;
};

// A request with protocol version 1 and the operation set, every other
// field at its default.
wire::Request new_request(std::uint32_t operation);

}  // namespace vorn_service::client
