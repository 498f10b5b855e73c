/*
 * Applies the rules that a well-formed request must still meet before it is acted on, and answers
 * with success or a protocol error carrying a fixed text. Checks on single values share one set of
 * job rules for texts, deadline and output limit. Checks on a whole request run those first and
 * then demand that fields without a meaning for the operation are left empty. Testing stops at the
 * first broken rule, so the order of the tests decides which error a caller sees. No state is kept
 * between calls.
 */
#include "vorn_service/wire_validate.hpp"

#include "vorn_service/wire_validate_detail.hpp"

namespace vorn_service::wire_validate {
namespace {

using detail::Field;

constexpr std::string_view kBadText = "invalid setup request text";
constexpr std::string_view kBadDeadline = "invalid setup deadline";
constexpr std::string_view kBadOutputLimit = "invalid setup output limit";
constexpr std::string_view kBadTaskName = "invalid setup task name";
constexpr std::string_view kBadEnsureSelector = "invalid manifest ensure selector";
constexpr std::string_view kBadConvergeSelector = "invalid manifest converge selector";
constexpr std::string_view kAdoptNeedsConfirm = "setup adoption requires confirmation";

Check fail(std::string_view text) { return std::unexpected(Error::protocol(text)); }

// The text, deadline and output rules of a job: its workspace and its
// document (setup config or manifest path) are request text, its deadline
// is 1..=max_deadline_ms and its output limit 1..=max_output_limit.
Check job_rules(std::string_view workspace, std::string_view document, std::uint64_t deadline_ms,
                std::uint32_t output_limit, std::uint64_t max_deadline_ms, std::uint32_t max_output_limit) {
  if (!detail::request_text(workspace) || !detail::request_text(document)) return fail(kBadText);
  // An unset deadline reads as 0 and is refused here, so there is no implied default; the output
  // limit below works the same way. Both upper limits are themselves allowed.
  if (deadline_ms < 1 || deadline_ms > max_deadline_ms) return fail(kBadDeadline);
  if (output_limit < 1 || output_limit > max_output_limit) return fail(kBadOutputLimit);
  return {};
}

// Fixes the setup limits in one place, so each setup check gets the same ones.
Check setup_job(std::string_view workspace, std::string_view config, std::uint64_t deadline_ms,
                std::uint32_t output_limit) {
  return job_rules(workspace, config, deadline_ms, output_limit, detail::kMaxSetupDeadlineMs,
                   detail::kMaxSetupOutputLimit);
}

// The same rules as setup_job under the manifest limits. A check that called the wrong one of the
// two would still compile, since their parameters match.
Check manifest_job(std::string_view workspace, std::string_view manifest_path, std::uint64_t deadline_ms,
                   std::uint32_t output_limit) {
  return job_rules(workspace, manifest_path, deadline_ms, output_limit, detail::kMaxManifestDeadlineMs,
                   detail::kMaxManifestOutputLimit);
}

// What a manifest ensure request leaves empty.
constexpr std::initializer_list<Field> kManifestEnsureEmpty = {
    Field::Digest, Field::JobId, Field::LogAfter, Field::LogLimit, Field::SetupPolicy,
    Field::SetupTaskName, Field::DiagnosticAfter, Field::DiagnosticLimit, Field::GcCandidateToken,
    Field::GcConfirm, Field::SetupDoneConfirm, Field::SetupAdoptConfirm};

}  // namespace

// The policy is left unnamed because its value is not examined; only the job rules decide.
Check validate_setup_prepare_wire(std::string_view workspace, std::string_view setup_config,
                                  wire::SetupPolicy, std::uint64_t deadline_ms, std::uint32_t output_limit) {
  return setup_job(workspace, setup_config, deadline_ms, output_limit);
}

Check validate_setup_ensure_wire(std::string_view workspace, std::string_view setup_config,
                                 wire::SetupPolicy policy, std::uint64_t deadline_ms,
                                 std::uint32_t output_limit) {
  // Delegates so that both operations keep one set of rules: a change to the prepare check also
  // changes ensure.
  return validate_setup_prepare_wire(workspace, setup_config, policy, deadline_ms, output_limit);
}

Check validate_setup_task_wire(std::string_view workspace, std::string_view setup_config, wire::SetupPolicy,
                               std::string_view task_name, std::uint64_t deadline_ms,
                               std::uint32_t output_limit) {
  // The job rules come first, so a request with both a bad deadline and a bad task name reports
  // the deadline.
  if (auto c = setup_job(workspace, setup_config, deadline_ms, output_limit); !c) return c;
  if (!detail::task_name(task_name)) return fail(kBadTaskName);
  return {};
}

Check validate_setup_adopt_input(std::string_view workspace, std::string_view setup_config, wire::SetupPolicy,
                                 std::uint64_t deadline_ms, std::uint32_t output_limit, bool confirm) {
  if (auto c = setup_job(workspace, setup_config, deadline_ms, output_limit); !c) return c;
  // Confirmation is asked for last, so a malformed request is told what is malformed even when it
  // is also unconfirmed.
  if (!confirm) return fail(kAdoptNeedsConfirm);
  return {};
}

Check validate_manifest_ensure_wire(std::string_view workspace, std::string_view manifest_path,
                                    std::string_view stack, std::uint64_t deadline_ms,
                                    std::uint32_t output_limit) {
  if (auto c = manifest_job(workspace, manifest_path, deadline_ms, output_limit); !c) return c;
  // The path is tested a second time, now for its form. "/a/b" passes the text rules of
  // manifest_job but starts with a slash and fails here, while an empty path has already failed
  // there with the text error. A bad stack name gives the same error as a bad path.
  if (!detail::safe_manifest_relative_path(manifest_path) || !detail::stack_name(stack))
    return fail(kBadEnsureSelector);
  return {};
}

Check validate_manifest_app_task_wire(std::string_view workspace, std::string_view manifest_path,
                                      std::string_view stack, std::string_view task_name,
                                      std::uint64_t deadline_ms, std::uint32_t output_limit) {
  // Runs the whole ensure check first, so an app task obeys the same path and stack rules and adds
  // only its task name.
  if (auto c = validate_manifest_ensure_wire(workspace, manifest_path, stack, deadline_ms, output_limit); !c)
    return c;
  if (!detail::task_name(task_name)) return fail(kBadTaskName);
  return {};
}

// Takes no stack. The request form of this check insists that the stack field is empty.
Check validate_manifest_converge_wire(std::string_view workspace, std::string_view manifest_path,
                                      std::uint64_t deadline_ms, std::uint32_t output_limit) {
  if (auto c = manifest_job(workspace, manifest_path, deadline_ms, output_limit); !c) return c;
  if (!detail::safe_manifest_relative_path(manifest_path)) return fail(kBadConvergeSelector);
  return {};
}

Check validate_setup_ensure_request_wire(const wire::Request& r) {
  if (auto c = setup_job(r.workspace(), r.setup_config(), r.setup_deadline_ms(), r.setup_output_limit()); !c)
    return c;
  // The diagnostic and gc fields and the policy are not in this list, so this check lets them
  // through whatever they hold. Adoption below also refuses the diagnostic and gc ones.
  if (!detail::all_empty(r, {Field::Stack, Field::Digest, Field::JobId, Field::LogAfter, Field::LogLimit,
                             Field::SetupTaskName, Field::SetupDoneConfirm, Field::SetupAdoptConfirm}))
    return fail("nonsemantic setup ensure fields");
  return {};
}

Check validate_setup_adopt_request_wire(const wire::Request& r) {
  if (auto c = setup_job(r.workspace(), r.setup_config(), r.setup_deadline_ms(), r.setup_output_limit()); !c)
    return c;
  // Tested ahead of the empty fields, so an unconfirmed request with stray fields reports the
  // missing confirmation.
  if (!r.setup_adopt_confirm()) return fail(kAdoptNeedsConfirm);
  if (!detail::all_empty(r, {Field::Stack, Field::Digest, Field::JobId, Field::LogAfter, Field::LogLimit,
                             Field::SetupTaskName, Field::DiagnosticAfter, Field::DiagnosticLimit,
                             Field::GcCandidateToken, Field::GcConfirm, Field::SetupDoneConfirm}))
    return fail("nonsemantic setup adopt fields");
  return {};
}

Check validate_manifest_ensure_request_wire(const wire::Request& r) {
  // For manifest operations the setup_config field carries the manifest path, which is why it is
  // held to the path rules here.
  if (auto c = validate_manifest_ensure_wire(r.workspace(), r.setup_config(), r.stack(), r.setup_deadline_ms(),
                                             r.setup_output_limit());
      !c)
    return c;
  // The list leaves out Stack, because this operation uses it, and names SetupPolicy, because
  // manifest requests carry no policy.
  if (!detail::all_empty(r, kManifestEnsureEmpty)) return fail("nonsemantic manifest ensure fields");
  return {};
}

Check validate_manifest_app_task_request_wire(const wire::Request& r) {
  if (auto c = validate_manifest_app_task_wire(r.workspace(), r.setup_config(), r.stack(), r.setup_task_name(),
                                               r.setup_deadline_ms(), r.setup_output_limit());
      !c)
    return c;
  // Equal to kManifestEnsureEmpty without SetupTaskName, which this operation needs. A field added
  // to one list usually has to be weighed for the other.
  if (!detail::all_empty(r, {Field::Digest, Field::JobId, Field::LogAfter, Field::LogLimit, Field::SetupPolicy,
                             Field::DiagnosticAfter, Field::DiagnosticLimit, Field::GcCandidateToken,
                             Field::GcConfirm, Field::SetupDoneConfirm, Field::SetupAdoptConfirm}))
    return fail("nonsemantic manifest app task fields");
  const std::uint64_t lease = r.follow_lease_ms();
  // Zero stands for no lease and passes. Any other value must lie between the two limits, both
  // included.
  if (lease != 0 && (lease < detail::kMinFollowLeaseMs || lease > detail::kMaxFollowLeaseMs))
    return fail("invalid manifest app task follow lease");
  return {};
}

Check validate_manifest_converge_request_wire(const wire::Request& r) {
  if (auto c = validate_manifest_converge_wire(r.workspace(), r.setup_config(), r.setup_deadline_ms(),
                                               r.setup_output_limit());
      !c)
    return c;
  // The shared list allows a stack, so converge has to refuse it separately.
  if (!detail::all_empty(r, {Field::Stack}) || !detail::all_empty(r, kManifestEnsureEmpty))
    return fail("nonsemantic manifest converge fields");
  return {};
}

// The confirmation is tested together with the stray fields, so an unconfirmed request gets the
// same text as one with a field too many. No job rules run here: the deadline has to be zero, and
// the output limit is not looked at.
Check validate_unmanaged_apply_request_wire(const wire::Request& r) {
  // The workspace is optional here and its bytes are not examined.
  const bool semantic = r.gc_confirm() && r.workspace().size() <= detail::kMaxRequestTextBytes &&
                        detail::all_empty(r, {Field::GcCandidateToken, Field::Digest, Field::Stack,
                                              Field::SetupConfig, Field::SetupTaskName, Field::JobId,
                                              Field::SetupDeadlineMs});
  if (!semantic) return fail("nonsemantic unmanaged apply fields");
  // The count is limited before the loop, which bounds the work below.
  if (static_cast<std::size_t>(r.unmanaged_include_size()) > detail::kMaxUnmanagedIncludes)
    return fail("invalid unmanaged apply include list");
  // An empty list passes, but an empty entry does not, nor one with a NUL byte or above the length
  // limit. Repeated entries are not looked for.
  for (const auto& entry : r.unmanaged_include())
    if (!detail::request_text(entry, detail::kMaxUnmanagedIncludeBytes))
      return fail("invalid unmanaged apply include list");
  return {};
}

}  // namespace vorn_service::wire_validate
