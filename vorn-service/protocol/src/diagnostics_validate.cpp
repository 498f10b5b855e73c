/*
 * Validates the setup completion, collection, repair, registry and doctor requests, and turns a
 * workspace path into the canonical text a completion request can carry. An input validator looks
 * at bare arguments: workspace, confirmation and, for an apply, the token. The matching request
 * validator runs it on the decoded request's fields, then requires the fields that operation has
 * no use for to be empty. The first failing check decides the error text, so the order of checks
 * shows in the result. Nothing is kept between calls.
 */
#include "vorn_service/diagnostics_validate.hpp"

#include "hosket_api/platform/fs.hpp"
#include "vorn_service/wire_validate_detail.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_service::diagnostics_validate {
namespace {

using wire_validate::detail::Field;
namespace detail = wire_validate::detail;

Check fail(std::string_view text) { return std::unexpected(Error::protocol(text)); }

// Only the text is judged, 1..=8192 bytes without NUL; a relative path or one that does not exist
// passes.
bool workspace_rule(std::string_view workspace) { return detail::request_text(workspace); }

using TokenParser = std::expected<detail::TokenFields, Error> (*)(std::string_view);

// Workspace and confirmation under `text`, then the token under its own
// decoder's text.
Check apply_input(std::string_view workspace, std::string_view token, bool confirm, std::string_view text,
                  TokenParser parse) {
  // The token is not parsed until both of these hold, so an unconfirmed request with a malformed
  // token reports `text` and not the decoder's error.
  if (!workspace_rule(workspace) || !confirm) return fail(text);
  // The decoded fields are dropped: this settles that the token is well formed, not that what it
  // names still exists.
  if (auto t = parse(token); !t) return std::unexpected(t.error());
  return {};
}

// A preview whose every failure, the page rule's included, reads `text`.
Check preview_request(const wire::Request& r, std::string_view text) {
  // The limit has to be given: 0 and 65 fail, 1 and 64 pass.
  if (r.diagnostic_limit() < 1 || r.diagnostic_limit() > detail::kMaxPageLimit || !workspace_rule(r.workspace()) ||
      !detail::preview_list_empty(r))
    return fail(text);
  return {};
}

// An apply request: its input validator, then the empty apply list.
Check apply_request(const wire::Request& r, Check input, std::string_view nonsemantic) {
  // The caller has already run the input validator, so its error wins over a stray field when a
  // request has both.
  if (!input) return input;
  if (!detail::apply_list_empty(r)) return fail(nonsemantic);
  return {};
}


}  // namespace

Check validate_setup_done_input(std::string_view workspace, bool confirm) {
  if (!workspace_rule(workspace) || !confirm) return fail("invalid setup done request");
  return {};
}

Check validate_setup_gc_apply_input(std::string_view workspace, std::string_view token, bool confirm) {
  return apply_input(workspace, token, confirm, "invalid setup gc apply request", detail::parse_setup_gc_token);
}

// Takes the same token as the setup gc apply but replaces every failure's text: a malformed token
// reads "invalid setup retired stop request" here, not "invalid setup gc candidate".
Check validate_setup_retired_stop_input(std::string_view workspace, std::string_view token, bool confirm) {
  if (!validate_setup_gc_apply_input(workspace, token, confirm)) return fail("invalid setup retired stop request");
  return {};
}

Check validate_setup_reconcile_repair_missing_input(std::string_view workspace, std::string_view token,
                                                    bool confirm) {
  return apply_input(workspace, token, confirm, "invalid setup reconcile repair request",
                     detail::parse_setup_reconcile_missing_token);
}

Check validate_manifest_volume_gc_apply_input(std::string_view workspace, std::string_view token, bool confirm) {
  return apply_input(workspace, token, confirm, "invalid manifest volume gc apply request",
                     detail::parse_manifest_volume_gc_token);
}

Check validate_manifest_volume_release_apply_input(std::string_view workspace, std::string_view token,
                                                   bool confirm) {
  return apply_input(workspace, token, confirm, "invalid manifest volume release apply request",
                     detail::parse_manifest_volume_release_token);
}

Check validate_registry_diagnostics_request_wire(const wire::Request& r) {
  // Tested first, so a limit of 0 together with a stray field reports the page limit.
  if (r.diagnostic_limit() < 1 || r.diagnostic_limit() > detail::kMaxPageLimit)
    return fail("invalid registry page limit");
  // The workspace has to be empty here, whereas the previews below require one.
  if (!detail::all_empty(r, {Field::Workspace}) || !detail::preview_list_empty(r))
    return fail("nonsemantic registry diagnostic fields");
  return {};
}

Check validate_doctor_request_wire(const wire::Request& r) {
  // The token and the confirmation are not examined: a health check cannot
  // be made destructive by them.
  if (!detail::all_empty(r, {Field::Workspace}) || !detail::apply_list_empty(r))
    return fail("nonsemantic doctor fields");
  return {};
}

// Differs from preview_request in giving the page limit its own text: a limit of 65 reads "invalid
// registry page limit", an empty workspace the nonsemantic text.
Check validate_setup_gc_preview_request_wire(const wire::Request& r) {
  if (r.diagnostic_limit() < 1 || r.diagnostic_limit() > detail::kMaxPageLimit)
    return fail("invalid registry page limit");
  if (!workspace_rule(r.workspace()) || !detail::preview_list_empty(r))
    return fail("nonsemantic setup gc preview fields");
  return {};
}

Check validate_setup_reconcile_preview_request_wire(const wire::Request& r) {
  return preview_request(r, "nonsemantic setup reconcile preview fields");
}

Check validate_manifest_volume_gc_preview_request_wire(const wire::Request& r) {
  return preview_request(r, "nonsemantic manifest volume gc preview fields");
}

Check validate_setup_gc_apply_request_wire(const wire::Request& r) {
  return apply_request(r, validate_setup_gc_apply_input(r.workspace(), r.gc_candidate_token(), r.gc_confirm()),
                       "nonsemantic setup gc apply fields");
}

Check validate_setup_retired_stop_request_wire(const wire::Request& r) {
  return apply_request(r,
                       validate_setup_retired_stop_input(r.workspace(), r.gc_candidate_token(), r.gc_confirm()),
                       "nonsemantic setup retired stop fields");
}

Check validate_setup_reconcile_repair_missing_request_wire(const wire::Request& r) {
  return apply_request(
      r, validate_setup_reconcile_repair_missing_input(r.workspace(), r.gc_candidate_token(), r.gc_confirm()),
      "nonsemantic setup reconcile repair fields");
}

Check validate_manifest_volume_gc_apply_request_wire(const wire::Request& r) {
  return apply_request(
      r, validate_manifest_volume_gc_apply_input(r.workspace(), r.gc_candidate_token(), r.gc_confirm()),
      "nonsemantic manifest volume gc apply fields");
}

Check validate_manifest_volume_release_apply_request_wire(const wire::Request& r) {
  return apply_request(
      r, validate_manifest_volume_release_apply_input(r.workspace(), r.gc_candidate_token(), r.gc_confirm()),
      "nonsemantic manifest volume release apply fields");
}

Check validate_setup_done_request_wire(const wire::Request& r) {
  if (auto c = validate_setup_done_input(r.workspace(), r.setup_done_confirm()); !c) return c;
  // Lists each Field except Workspace and SetupDoneConfirm, the two this request carries. A
  // confirmation meant for a collection or an adoption is therefore refused, and so is a page
  // limit other than 0. A new Field value has to be added here by hand to be covered.
  if (!detail::all_empty(r, {Field::Stack, Field::Digest, Field::JobId, Field::LogAfter, Field::LogLimit,
                             Field::SetupConfig, Field::SetupPolicy, Field::SetupDeadlineMs,
                             Field::SetupOutputLimit, Field::SetupTaskName, Field::DiagnosticAfter,
                             Field::DiagnosticLimit, Field::GcCandidateToken, Field::GcConfirm,
                             Field::SetupAdoptConfirm}))
    return fail("nonsemantic setup done fields");
  return {};
}

std::expected<std::string, Error> canonical_setup_done_workspace(std::string_view workspace) {
  namespace fs = hosket_api::platform::fs;
  auto canonical = fs::canonical_context_path(std::filesystem::path(std::string(workspace)));
  if (!canonical) return std::unexpected(Error::protocol("setup done workspace cannot be canonicalized"));
  // Looks at the entry itself and not at a link's target, so the directory test below applies to
  // the canonical path as it stands.
  auto meta = fs::context_path_metadata_no_follow(*canonical);
  if (!meta) return std::unexpected(Error::protocol("setup done workspace cannot be inspected"));
  if (meta->kind != fs::ContextPathKind::Directory)
    return std::unexpected(Error::protocol("setup done workspace is not a directory"));
  std::string text = vorn_base::lossy_utf8(canonical->native());
  // The rule runs on the result because resolving can lengthen a path: a short relative argument
  // may come out above 8192 bytes. Passing true satisfies the confirmation half, leaving the
  // workspace rule as the only one that can fail.
  if (auto c = validate_setup_done_input(text, true); !c) return std::unexpected(c.error());
  return text;
}

}  // namespace vorn_service::diagnostics_validate
