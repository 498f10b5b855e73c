#pragma once
// What the daemon hands to clients that inspect the registry and its garbage
// collection: resource diagnostics, the preview pages with the opaque tokens
// through which an apply names exactly one previewed candidate, the drift of
// a recorded setup container against what Docker shows, and the doctor
// report. Pure functions; nothing here touches Docker or the registry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_engine/doctor.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_registry/rows.hpp"
#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::diagnostics {

// ---- preview tokens ----------------------------------------------------------

inline constexpr std::string_view kSetupGcTokenPrefix = "sgc1-";
inline constexpr std::string_view kManifestVolumeGcTokenPrefix = "mvg1-";
inline constexpr std::string_view kManifestVolumeReleaseTokenPrefix = "mvr1-";
inline constexpr std::string_view kSetupReconcileMissingTokenPrefix = "srm1-";

// The three fields a token names.
struct TokenFields {
  std::string id;
  std::string name;
  std::string generation;
  bool operator==(const TokenFields&) const = default;
};

// A recorded setup container of the reconcile preview, as the registry actor
// fills it.
struct SetupReconcileCandidate {
  std::string id;
  std::string name;
  std::string generation;
  std::string content_digest;                // "sha256:" and the hexadecimal digest
  std::vector<std::string> image_identities; // the images the container may run
  bool repair = false;                       // a missing container may be repaired
  bool operator==(const SetupReconcileCandidate&) const = default;
};

// The prefix, then two lowercase hexadecimal digits per byte of
// "id NUL name NUL generation NUL". The fields are not checked.
std::string setup_gc_token(const vorn_registry::SetupGcCandidate& candidate);
std::string manifest_volume_gc_token(const vorn_registry::ManifestVolumeGcCandidate& candidate);
std::string manifest_volume_release_token(const vorn_registry::ManifestVolumeGcCandidate& candidate);
std::string setup_reconcile_missing_token(const SetupReconcileCandidate& candidate);

// The fields of a token of the decoder's own kind: 2..=24576 hexadecimal
// digits of either case, three fields of 1..=8192 bytes of UTF-8 without NUL,
// each ended by one NUL, nothing after. Any failure is the kind's Protocol
// error ("invalid setup gc candidate", "invalid manifest volume gc
// candidate", "invalid manifest volume release candidate", "invalid setup
// reconcile repair candidate"), never saying which rule failed.
[[nodiscard]] std::expected<TokenFields, Error> parse_setup_gc_token(std::string_view token);
[[nodiscard]] std::expected<TokenFields, Error> parse_manifest_volume_gc_token(std::string_view token);
[[nodiscard]] std::expected<TokenFields, Error> parse_manifest_volume_release_token(std::string_view token);
[[nodiscard]] std::expected<TokenFields, Error> parse_setup_reconcile_missing_token(std::string_view token);

// ---- preview pages -------------------------------------------------------------

inline constexpr std::string_view kSetupGcReason = "retired_managed_setup_container";
// An image a finished or retired setup or stack was built on or pulled.
inline constexpr std::string_view kSetupGcImageReason = "finished_managed_setup_image";
inline constexpr std::string_view kManifestVolumeGcReason = "retired_manifest_warm_spec_volume";
inline constexpr std::string_view kManifestVolumeReleaseReason = "explicit_durable_manifest_volume_release";

struct SetupGcCandidateDiagnostic {
  std::string id, name, generation, token, reason;
  bool operator==(const SetupGcCandidateDiagnostic&) const = default;
};
struct ManifestVolumeGcCandidateDiagnostic {
  std::string id, name, generation, token, reason;
  bool operator==(const ManifestVolumeGcCandidateDiagnostic&) const = default;
};

struct SetupGcPreviewPage {
  std::vector<SetupGcCandidateDiagnostic> candidates;
  std::optional<std::string> next;  // the registry's cursor of the next page
  std::uint64_t protected_not_retired = 0, protected_ambiguous_use = 0, protected_lease = 0,
                protected_session = 0, excluded_unmanaged = 0;
  bool operator==(const SetupGcPreviewPage&) const = default;
};
// The page of both the manifest volume collection preview and the release
// preview.
struct ManifestVolumeGcPreviewPage {
  std::vector<ManifestVolumeGcCandidateDiagnostic> candidates;
  std::optional<std::string> next;
  std::uint64_t protected_not_retired = 0, protected_policy = 0, protected_ambiguous_use = 0,
                protected_lease = 0, protected_session = 0, protected_intent = 0, excluded_unmanaged = 0;
  bool operator==(const ManifestVolumeGcPreviewPage&) const = default;
};

SetupGcPreviewPage setup_gc_preview_diagnostic(const vorn_registry::SetupGcPreview& preview);
ManifestVolumeGcPreviewPage manifest_volume_gc_preview_diagnostic(const vorn_registry::ManifestVolumeGcPreview& preview);
// One release candidate with its "mvr1-" token and the release reason.
ManifestVolumeGcCandidateDiagnostic manifest_volume_release_diagnostic(
    const vorn_registry::ManifestVolumeGcCandidate& candidate);

// ---- resources -------------------------------------------------------------------

// id, kind, name, stack, generation, state, retention, created_at, last_used.
using RegistryResourceDiagnostic = wire::ResourceDiagnostic;

// The row's workspace and scope are not part of the diagnostic.
RegistryResourceDiagnostic resource_diagnostic(const vorn_registry::Resource& resource);

// ---- setup reconcile drift ---------------------------------------------------------

// What a container inspection of the recorded name showed.
struct ReconcileMissing {
  bool operator==(const ReconcileMissing&) const = default;
};
struct ReconcileInspectError {
  std::string text;
  bool operator==(const ReconcileInspectError&) const = default;
};
struct ReconcileFound {
  std::string name;  // as Docker prints it, with a leading "/"
  std::string image;
  std::string setup_managed;         // com.brannoc.vorn.setup-managed
  std::string setup_content_sha256;  // com.brannoc.vorn.setup-content-sha256
  std::string setup_container;       // com.brannoc.vorn.setup-container
  bool running = false;
  bool operator==(const ReconcileFound&) const = default;
};
using SetupReconcileObservation = std::variant<ReconcileMissing, ReconcileInspectError, ReconcileFound>;

// "missing", "inspect_error", "unknown", "name_mismatch", "label_mismatch",
// "image_mismatch", "matching_running" or "matching_stopped", decided in
// that order.
std::string_view classify_setup_reconcile(const SetupReconcileCandidate& candidate,
                                          const SetupReconcileObservation& observation);

// ---- doctor --------------------------------------------------------------------------

struct DoctorReport {
  std::string daemon, registry, engine;  // status words
  std::optional<std::string> client_version, server_version;

  // daemon "ready", the given registry word, the engine's status word and
  // its versions.
  static DoctorReport from_engine(std::string registry_word, const vorn_engine::DockerDoctorReport& engine);
  // What a client shows when no daemon answers: all three "unavailable".
  static DoctorReport daemon_unavailable();
  bool operator==(const DoctorReport&) const = default;
};

}  // namespace vorn_service::diagnostics
