#pragma once
// The daemon's connection handler: one accepted connection, one checked
// request, at most one reply. The handler reaches shared state only through
// the ports below (the registry actor, the job actor, the engine probe, the
// unmanaged collection and the CI runtime), which the service implements and
// hands over in the ConnectionContext.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::registry_api {
class RegistryActor;
}  // namespace vorn_service::registry_api

namespace vorn_service::dispatch {

template <class T>
using Async = hosket_api::async_engine::Async<T>;

// ---- what the handler asks of the registry actor ---------------------------

struct RegistryStatus {
  std::string registry_id;
  std::uint32_t schema_version = 0;
  std::uint64_t resources = 0, leases = 0, sessions = 0;
  bool reconciliation_required = false;
};

struct RegistryResourcePage {
  std::vector<wire::ResourceDiagnostic> resources;
  std::optional<std::uint64_t> next;  // none on the last page
};

// A handle of the registry actor. Each call sends one command and awaits its
// one-shot answer; a closed actor gives ActorClosed, the registry's own
// failures the Registry error.
class RegistryPort {
 public:
  virtual ~RegistryPort() = default;
  virtual Async<std::expected<RegistryStatus, Error>> status() = 0;
  // Up to `limit` (1..=64) resources after `after`, in cursor order.
  virtual Async<std::expected<RegistryResourcePage, Error>> resources(std::uint64_t after, std::uint32_t limit) = 0;
  // "ready", "failed" or "unavailable".
  virtual Async<std::expected<std::string, Error>> doctor_integrity() = 0;
};

// ---- what the handler asks of the job actor ---------------------------------

struct JobSummary {
  std::uint64_t id = 0;
  std::string state;  // "Queued", "Running", "Cancelling", "Succeeded", ...
  std::optional<std::string> error;
};

struct JobLogPage {
  std::vector<wire::LogLine> lines;
  std::uint64_t retained_from = 0;
  std::uint64_t next_cursor = 0;
  bool gap = false;
};

// A handle of the job actor; same conventions as RegistryPort.
class JobPort {
 public:
  virtual ~JobPort() = default;
  // The new job's id, or the id of the job that de-duplicates it.
  virtual Async<std::expected<std::uint64_t, Error>> submit(std::string workspace, std::string stack,
                                                            std::string digest) = 0;
  // Renews the job's follow lease, then its summary.
  virtual Async<std::expected<JobSummary, Error>> status(std::uint64_t job_id) = 0;
  virtual Async<std::expected<void, Error>> cancel(std::uint64_t job_id) = 0;
  // Renews the follow lease, then one page after `after`; the job table bounds
  // the page itself.
  virtual Async<std::expected<JobLogPage, Error>> logs(std::uint64_t job_id, std::uint64_t after,
                                                       std::uint32_t limit) = 0;
  // The job view as JSON text.
  virtual Async<std::expected<std::string, Error>> list() = 0;
  // A setup job of the operation (8 prepare, 9 task, 10 ensure, 21 app task);
  // the id of the new job or of the one that de-duplicates it. A port without
  // setup jobs answers as a gone actor.
  virtual Async<std::expected<std::uint64_t, Error>> submit_setup(std::uint32_t operation,
                                                                  struct SetupJobRequest request);
  // A manifest job of the operation (22 ensure, 23 app task, 24 converge);
  // same conventions as submit_setup.
  virtual Async<std::expected<std::uint64_t, Error>> submit_manifest(std::uint32_t operation,
                                                                     struct ManifestJobRequest request);
};

// ---- the container engine ---------------------------------------------------

// The engine probe's report: a status word ("ready", "unavailable",
// "deadline", "output_limit", "invalid_response") and the two versions.
struct DockerDoctorReport {
  std::string status = "unavailable";
  std::optional<std::string> client_version;
  std::optional<std::string> server_version;
};

class DoctorPort {
 public:
  virtual ~DoctorPort() = default;
  // The container-engine health probe; it does not fail.
  virtual Async<DockerDoctorReport> doctor() = 0;
};

struct UnmanagedApplyOutcome {
  std::uint64_t planned = 0;
  std::uint64_t removed = 0;
  unsigned __int128 removed_bytes = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> failures;
  std::optional<std::string> refused;
};

// The removal of opted-in unmanaged engine objects. Blocking: the handler
// calls it on the blocking pool.
class UnmanagedCollector {
 public:
  virtual ~UnmanagedCollector() = default;
  [[nodiscard]] virtual UnmanagedApplyOutcome apply(std::optional<std::string> registry_id, std::vector<std::string> include,
                                      double min_age_seconds) = 0;
};

// ---- the CI runtime ---------------------------------------------------------

// The CI runtime lives in its own library above the core; the program that
// builds the service fills this port in.
class CiPort {
 public:
  virtual ~CiPort() = default;
  // Runs once during the daemon's start, right after the registry is open
  // and before the socket is bound: loads and checks the engine manifests
  // built into the program. A failure stops the daemon's start with the
  // text. By default nothing.
  virtual std::expected<void, std::string> load_manifests();
  // Runs once during the daemon's start, after the registry actor serves and
  // before the first connection is accepted: the CI side's own start-up (its
  // engine image pins, the retirement of engines an earlier daemon left).
  // A failure stops the daemon's start with the text. `shutdown` is the
  // daemon's shutdown token: the start gives up when it fires. By default
  // nothing.
  virtual Async<std::expected<void, std::string>> start(const registry_api::RegistryActor& registry,
                                                        std::string registry_id,
                                                        hosket_api::async_engine::CancellationToken shutdown);
  // Runs every maintenance period after a successful start, until shutdown:
  // work the start had to leave for later. By default nothing.
  virtual Async<void> maintain();
  // At shutdown: stops the CI runs in flight as interrupted and retires
  // their engines and every spare engine; reports nothing. The caller bounds
  // it; what it cannot retire in time stays recorded for the next start.
  virtual Async<void> close_engines() = 0;
  // Answers one CI request; an error ends the connection without a reply.
  // By default it is answered like an unassigned operation number, as a
  // daemon without a CI runtime does.
  virtual Async<std::expected<wire::ReplyWire, Error>> answer(const wire::Request& request);
};

// ---- setup maintenance ------------------------------------------------------

// The setup operations that are not job submissions: the setup-ensure event
// page (12), collection preview and apply (14, 15), done (16), adoption (17),
// stopping a retired container (18), reconcile preview and repair (19, 20).
// The service fills it in from its registry actor and the engine.
class SetupPort {
 public:
  virtual ~SetupPort() = default;
  // The reply of one of those operations; every refusal is the failure code.
  virtual Async<wire::ReplyWire> answer(const wire::Request& request) = 0;
};

// What one connection's handler is given; it owns it until it returns. A
// missing port behaves as an actor that is gone.
struct ConnectionContext {
  transport::LocalStream stream;
  std::shared_ptr<RegistryPort> registry;
  std::shared_ptr<JobPort> jobs;
  hosket_api::async_engine::CancellationSource shutdown;
  std::shared_ptr<DoctorPort> doctor;
  std::shared_ptr<UnmanagedCollector> unmanaged;
  std::shared_ptr<CiPort> ci;
  std::filesystem::path state_dir;
  std::string release_version;
  std::shared_ptr<SetupPort> setup;
};

// Limits of the handler.
inline constexpr std::chrono::seconds kCloseEnginesLimit{20};
inline constexpr std::chrono::milliseconds kDoctorRegistryLimit{500};
inline constexpr std::chrono::milliseconds kDoctorEngineLimit{1500};
// An unmanaged apply with a TTL of 0 uses seven days.
inline constexpr std::uint64_t kDefaultUnmanagedTtlSeconds = 604'800;

// Serves one connection: peer check, one request frame within 3 s, request
// checks, the operation, one reply frame within 3 s. Success once a reply was
// written; otherwise the error that ended the connection without one (Io or
// Unauthorized from the peer check, the frame errors of read_frame_within,
// Protocol "request frame" or "request decode", Deadline when the operation
// overran its budget, or the failure of an operation that answers nothing).
Async<std::expected<void, Error>> handle(ConnectionContext context);

// ---- setup job requests -----------------------------------------------------

// The validated request of a setup job.
struct SetupJobRequest {
  std::string workspace;
  std::string setup_config;
  std::optional<std::string> task_name;  // tasks only
  std::chrono::milliseconds deadline{0};
  std::uint32_t output_limit = 0;
  wire::SetupPolicy policy = wire::SetupPolicy::Refresh;
  bool adopt = false;
  bool operator==(const SetupJobRequest&) const = default;
};

// The validated request of a manifest job; `stack` is empty for converge,
// `task` and `follow_lease` are set for app tasks only.
struct ManifestJobRequest {
  std::string workspace;
  std::string manifest;
  std::string stack;
  std::string task;
  std::chrono::milliseconds deadline{0};
  std::uint32_t output_limit = 0;
  std::optional<std::chrono::milliseconds> follow_lease;
  bool operator==(const ManifestJobRequest&) const = default;
};

// The builder of operations 22, 23 and 24; nothing when the operation's
// check refuses the request.
std::optional<ManifestJobRequest> manifest_job_request(const wire::Request& request);

// The builders of the setup job operations; nothing when the policy is not 1
// or 2 or the operation's check refuses the request (its text is dropped).
std::optional<SetupJobRequest> setup_prepare_request(const wire::Request& request);  // 8
std::optional<SetupJobRequest> setup_task_request(const wire::Request& request);     // 9, 21
std::optional<SetupJobRequest> setup_ensure_request(const wire::Request& request);   // 10
std::optional<SetupJobRequest> setup_adopt_request(const wire::Request& request);    // 17

}  // namespace vorn_service::dispatch
