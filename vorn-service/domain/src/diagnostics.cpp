/*
 * Turns registry records into the pages and records that diagnostics report, and builds the tokens
 * by which one candidate of a collection, release or repair is named again later. A token is a
 * prefix for its purpose followed by the hex-coded id, name and generation; parsing is left to the
 * wire validation helpers, whose fields are only moved into this namespace's own type. A reconcile
 * observation is reduced to one status word by checks run in a fixed order. The functions keep no
 * state, so each result depends on the arguments alone.
 */
#include "vorn_service/diagnostics.hpp"

#include "vorn_service/wire_validate_detail.hpp"

namespace vorn_service::diagnostics {
namespace {

namespace detail = wire_validate::detail;

constexpr std::string_view kShaPrefix = "sha256:";
constexpr std::string_view kSetupManagedValue = "v1";

// Writes every byte of a field as two lowercase hex digits and ends each field with "00", the pair
// a zero byte would give. Field ends are therefore unambiguous only while no field contains a zero
// byte. With id "a", name "b" and an empty generation, the text after the prefix is "6100" "6200"
// "00".
std::string encode_token(std::string_view prefix, std::string_view id, std::string_view name,
                         std::string_view generation) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  // Exact final length: two digits for each byte, plus two for each of the three terminators.
  out.reserve(prefix.size() + 2 * (id.size() + name.size() + generation.size() + 3));
  auto put = [&](std::string_view field) {
    for (char c : field) {
      // Plain char may be signed; without the cast a byte of 0x80 or more could shift to a
      // negative index into kHex.
      const auto b = static_cast<unsigned char>(c);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
    out += "00";
  };
  put(id);
  put(name);
  put(generation);
  return out;
}

std::expected<TokenFields, Error> fields_of(std::expected<detail::TokenFields, Error> decoded) {
  if (!decoded) return std::unexpected(decoded.error());
  return TokenFields{std::move(decoded->id), std::move(decoded->name), std::move(decoded->generation)};
}

}  // namespace

std::string setup_gc_token(const vorn_registry::SetupGcCandidate& c) {
  return encode_token(kSetupGcTokenPrefix, c.id, c.name, c.generation);
}
std::string manifest_volume_gc_token(const vorn_registry::ManifestVolumeGcCandidate& c) {
  return encode_token(kManifestVolumeGcTokenPrefix, c.id, c.name, c.generation);
}
std::string manifest_volume_release_token(const vorn_registry::ManifestVolumeGcCandidate& c) {
  return encode_token(kManifestVolumeReleaseTokenPrefix, c.id, c.name, c.generation);
}
std::string setup_reconcile_missing_token(const SetupReconcileCandidate& c) {
  return encode_token(kSetupReconcileMissingTokenPrefix, c.id, c.name, c.generation);
}

std::expected<TokenFields, Error> parse_setup_gc_token(std::string_view token) {
  return fields_of(detail::parse_setup_gc_token(token));
}
std::expected<TokenFields, Error> parse_manifest_volume_gc_token(std::string_view token) {
  return fields_of(detail::parse_manifest_volume_gc_token(token));
}
std::expected<TokenFields, Error> parse_manifest_volume_release_token(std::string_view token) {
  return fields_of(detail::parse_manifest_volume_release_token(token));
}
std::expected<TokenFields, Error> parse_setup_reconcile_missing_token(std::string_view token) {
  return fields_of(detail::parse_setup_reconcile_missing_token(token));
}

SetupGcPreviewPage setup_gc_preview_diagnostic(const vorn_registry::SetupGcPreview& preview) {
  SetupGcPreviewPage page;
  page.candidates.reserve(preview.page.items.size());
  for (const auto& c : preview.page.items) {
    // The id prefix selects only the reason text; images and other candidates get the same kind of
    // token.
    const bool image = c.id.starts_with("setup-image:") || c.id.starts_with("manifest-image:");
    page.candidates.push_back(
        {c.id, c.name, c.generation, setup_gc_token(c), std::string(image ? kSetupGcImageReason : kSetupGcReason)});
  }
  page.next = preview.page.next;
  page.protected_not_retired = preview.protected_not_retired;
  page.protected_ambiguous_use = preview.protected_ambiguous_use;
  page.protected_lease = preview.protected_lease;
  page.protected_session = preview.protected_session;
  page.excluded_unmanaged = preview.excluded_unmanaged;
  return page;
}

ManifestVolumeGcPreviewPage manifest_volume_gc_preview_diagnostic(
    const vorn_registry::ManifestVolumeGcPreview& preview) {
  ManifestVolumeGcPreviewPage page;
  page.candidates.reserve(preview.page.items.size());
  for (const auto& c : preview.page.items)
    page.candidates.push_back(
        {c.id, c.name, c.generation, manifest_volume_gc_token(c), std::string(kManifestVolumeGcReason)});
  page.next = preview.page.next;
  page.protected_not_retired = preview.protected_not_retired;
  page.protected_policy = preview.protected_policy;
  page.protected_ambiguous_use = preview.protected_ambiguous_use;
  page.protected_lease = preview.protected_lease;
  page.protected_session = preview.protected_session;
  page.protected_intent = preview.protected_intent;
  page.excluded_unmanaged = preview.excluded_unmanaged;
  return page;
}

ManifestVolumeGcCandidateDiagnostic manifest_volume_release_diagnostic(
    const vorn_registry::ManifestVolumeGcCandidate& c) {
  return {c.id, c.name, c.generation, manifest_volume_release_token(c), std::string(kManifestVolumeReleaseReason)};
}

RegistryResourceDiagnostic resource_diagnostic(const vorn_registry::Resource& r) {
  RegistryResourceDiagnostic d;
  d.id = r.id;
  d.kind = std::string(vorn_registry::word(r.kind));
  d.name = r.name;
  d.stack = r.stack;
  d.generation = r.generation;
  d.state = std::string(vorn_registry::word(r.state));
  d.retention = std::string(vorn_registry::word(r.retention));
  d.created_at = r.created_at;
  d.last_used = r.last_used;
  return d;
}

// The first check that fails names the result, so a container with both a wrong name and a wrong
// image is reported as "name_mismatch". Missing and failed inspections are returned first because
// std::get would throw on them.
std::string_view classify_setup_reconcile(const SetupReconcileCandidate& candidate,
                                          const SetupReconcileObservation& observation) {
  if (std::holds_alternative<ReconcileMissing>(observation)) return "missing";
  if (std::holds_alternative<ReconcileInspectError>(observation)) return "inspect_error";
  const auto& found = std::get<ReconcileFound>(observation);
  if (!candidate.content_digest.starts_with(kShaPrefix)) return "unknown";
  // The label is compared with the bare digits: a recorded "sha256:ab12" has to meet a label of
  // "ab12".
  const std::string_view digest = std::string_view(candidate.content_digest).substr(kShaPrefix.size());
  // Docker reports container names with a leading slash, so candidate "web" is expected as "/web".
  if (found.name != "/" + candidate.name) return "name_mismatch";
  if (found.setup_managed != kSetupManagedValue || found.setup_content_sha256 != digest ||
      found.setup_container != candidate.name)
    return "label_mismatch";
  // One matching identity is enough; a candidate without any recorded identity ends as
  // "image_mismatch".
  bool image_known = false;
  for (const auto& identity : candidate.image_identities) image_known = image_known || identity == found.image;
  if (!image_known) return "image_mismatch";
  return found.running ? "matching_running" : "matching_stopped";
}

// The daemon word is fixed to "ready" here; only the registry and engine words vary.
DoctorReport DoctorReport::from_engine(std::string registry_word, const vorn_engine::DockerDoctorReport& engine) {
  return DoctorReport{"ready", std::move(registry_word), std::string(vorn_engine::engine_status_word(engine.status)),
                      engine.client_version, engine.server_version};
}

DoctorReport DoctorReport::daemon_unavailable() {
  return DoctorReport{"unavailable", "unavailable", "unavailable", std::nullopt, std::nullopt};
}

}  // namespace vorn_service::diagnostics
