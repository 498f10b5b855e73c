#pragma once
// The daemon protocol's records: the Request a client sends, the ReplyWire the
// daemon answers with (both generated from vorn/daemon/v1/daemon.proto), their
// strict encoders and decoders, the reply codes, and Reply, the client's typed
// form of a reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vorn/daemon/v1/daemon.pb.h>

namespace vorn_service::wire {

using Request = ::vorn::daemon::v1::Request;
using ReplyWire = ::vorn::daemon::v1::ReplyWire;
using LogRecordWire = ::vorn::daemon::v1::LogRecordWire;
using SetupEnsureEventWire = ::vorn::daemon::v1::SetupEnsureEventWire;
using SetupGcCandidateWire = ::vorn::daemon::v1::SetupGcCandidateWire;
using ManifestVolumeGcCandidateWire = ::vorn::daemon::v1::ManifestVolumeGcCandidateWire;
using SetupReconcileRecordWire = ::vorn::daemon::v1::SetupReconcileRecordWire;
using ResourceDiagnosticWire = ::vorn::daemon::v1::ResourceDiagnosticWire;

// The only protocol version a client sends and the daemon accepts.
inline constexpr std::uint32_t kProtocolVersion = 1;

// Operation numbers of Request::operation.
namespace op {
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kStatus = 2;
inline constexpr std::uint32_t kShutdown = 3;
inline constexpr std::uint32_t kSubmit = 4;
inline constexpr std::uint32_t kJobStatus = 5;
inline constexpr std::uint32_t kCancelJob = 6;
inline constexpr std::uint32_t kJobLogs = 7;
inline constexpr std::uint32_t kSetupPrepare = 8;
inline constexpr std::uint32_t kSetupTask = 9;
inline constexpr std::uint32_t kSetupEnsure = 10;
inline constexpr std::uint32_t kRegistryResources = 11;
inline constexpr std::uint32_t kSetupEnsureEvents = 12;
inline constexpr std::uint32_t kDoctor = 13;
inline constexpr std::uint32_t kSetupGcPreview = 14;
inline constexpr std::uint32_t kSetupGcApply = 15;
inline constexpr std::uint32_t kSetupDone = 16;
inline constexpr std::uint32_t kSetupAdopt = 17;
inline constexpr std::uint32_t kSetupRetiredStop = 18;
inline constexpr std::uint32_t kSetupReconcilePreview = 19;
inline constexpr std::uint32_t kSetupReconcileRepair = 20;
inline constexpr std::uint32_t kSetupAppTask = 21;
inline constexpr std::uint32_t kManifestEnsure = 22;
inline constexpr std::uint32_t kManifestAppTask = 23;
inline constexpr std::uint32_t kManifestConverge = 24;
inline constexpr std::uint32_t kManifestVolumeGcPreview = 31;
inline constexpr std::uint32_t kManifestVolumeGcApply = 32;
inline constexpr std::uint32_t kManifestVolumeReleasePreview = 33;
inline constexpr std::uint32_t kManifestVolumeReleaseApply = 34;
inline constexpr std::uint32_t kUnmanagedApply = 35;
inline constexpr std::uint32_t kCi = 36;
inline constexpr std::uint32_t kJobsView = 37;
}  // namespace op

// Reply codes of ReplyWire::code. Codes 10 and up are an operation's success.
namespace code {
inline constexpr std::uint32_t kUnset = 0;
inline constexpr std::uint32_t kUnsupportedProtocol = 1;
inline constexpr std::uint32_t kUnknownOperation = 2;
inline constexpr std::uint32_t kFailed = 3;
inline constexpr std::uint32_t kVersion = 10;
inline constexpr std::uint32_t kStatus = 20;
inline constexpr std::uint32_t kShutdown = 30;
inline constexpr std::uint32_t kJobAccepted = 40;
inline constexpr std::uint32_t kJobStatus = 50;
inline constexpr std::uint32_t kJobCancelled = 60;
inline constexpr std::uint32_t kJobLogPage = 70;
inline constexpr std::uint32_t kResourcePage = 80;
inline constexpr std::uint32_t kSetupEnsureEventPage = 90;
inline constexpr std::uint32_t kDoctor = 100;
inline constexpr std::uint32_t kSetupGcPreview = 110;
inline constexpr std::uint32_t kSetupGcApply = 120;
inline constexpr std::uint32_t kSetupDone = 130;
inline constexpr std::uint32_t kSetupAdopt = 140;
inline constexpr std::uint32_t kSetupRetiredStop = 150;
inline constexpr std::uint32_t kSetupReconcilePreview = 160;
inline constexpr std::uint32_t kSetupReconcileRepair = 170;
inline constexpr std::uint32_t kManifestVolumePreview = 180;
inline constexpr std::uint32_t kManifestVolumeApply = 190;
inline constexpr std::uint32_t kUnmanagedApply = 200;
inline constexpr std::uint32_t kJobsView = 220;
inline constexpr std::uint32_t kCiReply = 360;
inline constexpr std::uint32_t kCiError = 361;
}  // namespace code

// Why a payload is not a valid record. `field` is empty when the fault is in
// the encoding itself (a bad key, a truncated value) rather than in one field.
struct [[nodiscard]] DecodeError {
  std::string record;
  std::string field;
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// Encodes a record into a fresh buffer: fields in ascending tag order, every
// field at its default left out.
std::string encode_request(const Request& request);
std::string encode_reply(const ReplyWire& reply);

// Decodes a record. Refuses a key of 0 or one wider than 32 bits, wire types
// 6 and 7, a known field sent with another wire type, truncated values and
// text that is not valid UTF-8; skips unknown fields; a repeated field appends
// and a scalar keeps its last value.
[[nodiscard]] std::expected<Request, DecodeError> decode_request(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<ReplyWire, DecodeError> decode_reply(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<Request, DecodeError> decode_request(std::string_view bytes);
[[nodiscard]] std::expected<ReplyWire, DecodeError> decode_reply(std::string_view bytes);

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF),
// the rule every text field of the records follows.
bool valid_utf8(std::string_view text);

// The setup acquisition policy of Request::setup_policy.
enum class SetupPolicy : std::uint8_t {
  Refresh,  // 1: refresh the setup config online
  Offline,  // 2: use the cache only
};
// 1 and 2 are the only valid values; every other one, 0 included, is not.
std::optional<SetupPolicy> decode_setup_policy(std::uint32_t wire_value);
std::uint32_t encode_setup_policy(SetupPolicy policy);

// A default ReplyWire carrying only `reply_code`.
ReplyWire reply_with_code(std::uint32_t reply_code);

// A time (seconds since the Unix epoch) as a reply field holds it: a time
// equal to 0.0 is left out of the reply, and -0.0 is equal to it, but the
// encoder tests the bits and would write its sign; it goes as 0.0. A NaN
// stays (it is written).
inline double time_on_wire(double seconds) { return seconds == 0.0 ? 0.0 : seconds; }

// The byte count the unmanaged collection reports is wider than the reply's
// field; larger counts are sent as this value.
inline constexpr std::uint64_t kRemovedBytesCap = 9'223'372'036'854'775'807ULL;

// ---- The client's typed reply ------------------------------------------

struct LogLine {
  std::uint64_t cursor = 0;
  std::string line;
  bool operator==(const LogLine&) const = default;
};

struct ResourceDiagnostic {
  std::string id, kind, name, stack, generation, state, retention;
  double created_at = 0.0;
  double last_used = 0.0;
  bool operator==(const ResourceDiagnostic&) const = default;
};

struct SetupEnsureEvent {
  std::uint64_t cursor = 0;
  double at = 0.0;
  std::string kind, detail;
  bool operator==(const SetupEnsureEvent&) const = default;
};

// A collection candidate (a setup container or a manifest volume).
struct GcCandidate {
  std::string id, name, generation, reason, token;
  bool operator==(const GcCandidate&) const = default;
};

struct SetupReconcileRecord {
  std::string id, name, generation, drift, repair_token;
  bool operator==(const SetupReconcileRecord&) const = default;
};

struct VersionReply { std::string daemon_version; };                       // 10
struct StatusReply {                                                        // 20
  std::string registry_id;
  std::uint32_t schema_version = 0;
  std::uint64_t resources = 0, leases = 0, sessions = 0;
  bool reconciliation_required = false;
};
struct ShutdownReply {};                                                    // 30
struct JobAcceptedReply { std::uint64_t job_id = 0; };                      // 40
struct JobStatusReply {                                                     // 50
  std::uint64_t job_id = 0;
  std::string state;
  std::optional<std::string> error;
};
struct JobCancelledReply {};                                                // 60
struct JobLogPageReply {                                                    // 70
  std::vector<LogLine> lines;
  std::uint64_t retained_from = 0, next_cursor = 0;
  bool gap = false;
};
struct ResourcePageReply {                                                  // 80
  std::vector<ResourceDiagnostic> resources;
  std::optional<std::uint64_t> next;
};
struct SetupEnsureEventPageReply {                                          // 90
  std::vector<SetupEnsureEvent> events;
  std::optional<std::uint64_t> next;
};
struct DoctorReply {                                                        // 100
  std::string daemon, registry, engine;
  std::optional<std::string> client_version, server_version;
};
struct SetupGcPreviewReply {                                                // 110
  std::vector<GcCandidate> candidates;
  std::optional<std::uint64_t> next;
  std::uint64_t protected_not_retired = 0, protected_ambiguous_use = 0, protected_lease = 0,
                protected_session = 0, excluded_unmanaged = 0;
};
struct SetupGcApplyReply { bool removed = false, reconciled_missing = false; };           // 120
struct SetupDoneReply { std::uint64_t uses = 0, resources = 0; };                        // 130
struct SetupAdoptReply { bool adopted = false; };                                         // 140
struct SetupRetiredStopReply { bool stopped = false, already_stopped = false; };          // 150
struct SetupReconcilePreviewReply {                                                       // 160
  std::vector<SetupReconcileRecord> records;
  std::optional<std::uint64_t> next;
};
struct SetupReconcileRepairReply { bool repaired = false, already_repaired = false; };    // 170
struct ManifestVolumePreviewReply {                                                       // 180
  std::vector<GcCandidate> candidates;
  std::optional<std::uint64_t> next;
  std::uint64_t protected_not_retired = 0, protected_policy = 0, protected_ambiguous_use = 0,
                protected_lease = 0, protected_session = 0, protected_intent = 0,
                excluded_unmanaged = 0;
};
struct ManifestVolumeApplyReply { bool removed = false, reconciled_missing = false; };     // 190
struct UnmanagedApplyReply {                                                              // 200
  std::uint64_t planned = 0, removed = 0, removed_bytes = 0, failed = 0;
  std::vector<std::string> failures;
  std::optional<std::string> refused;
};
struct JobsViewReply { std::string jobs_json; };                                          // 220
struct CiReply { std::string ci_reply; };                                                 // 360
struct CiErrorReply { std::string ci_reply; };                                            // 361

using Reply = std::variant<VersionReply, StatusReply, ShutdownReply, JobAcceptedReply,
                           JobStatusReply, JobCancelledReply, JobLogPageReply, ResourcePageReply,
                           SetupEnsureEventPageReply, DoctorReply, SetupGcPreviewReply,
                           SetupGcApplyReply, SetupDoneReply, SetupAdoptReply,
                           SetupRetiredStopReply, SetupReconcilePreviewReply,
                           SetupReconcileRepairReply, ManifestVolumePreviewReply,
                           ManifestVolumeApplyReply, UnmanagedApplyReply, JobsViewReply, CiReply,
                           CiErrorReply>;

// The typed reply of a success code, built from that code's fields; nothing
// for a code that names no reply kind (0, 1, 2, 3, 210, ...).
std::optional<Reply> reply_from_wire(const ReplyWire& wire);

}  // namespace vorn_service::wire
