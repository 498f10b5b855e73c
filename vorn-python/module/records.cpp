/*
 * Flattens the bridge's typed replies into rows whose values Python later reads by position. The
 * row builders end in make, which freezes a class tag and a field list behind a shared pointer; a
 * page builder first fills a RowList of child rows and then puts that list in its own row. Nothing
 * here touches a Python object, so this work can run while the interpreter lock is released.
 * Diagnostic text passes through redact_diagnostic and paths through lossy_utf8 before they enter
 * a row.
 */
#include "records.hpp"

#include <utility>

#include "vorn_native/redact.hpp"

namespace vorn_native::module {

namespace {

// The order of fields is a contract with the class's entry in specs() in types.cpp: get_field
// there fetches a value by its index alone. Adding, removing or moving a field means changing both
// places together. The row is const from here on, so several Python objects can share it.
RowPtr make(Cls cls, std::vector<Value> fields) { return std::make_shared<const Row>(Row{cls, std::move(fields)}); }

// An absent optional becomes monostate, which to_python turns into None, so a missing text stays
// distinct from an empty one.
Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(std::monostate{}); }
Value opt_u64(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(std::monostate{}); }

// Serves both candidate classes, whose entries in specs() name the same five fields in this order.
RowPtr candidate_row(Cls cls, const wire::GcCandidate& c) {
  return make(cls, {c.id, c.name, c.generation, c.token, c.reason});
}

// Length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  // Plain char may be signed, which would make a byte such as 0xc2 negative and break the range
  // tests below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // lo and hi bound the second byte alone, because that is where the special cases show. After
  // 0xe0 it starts at 0xa0 and after 0xf0 at 0x90, which shuts out overlong forms; after 0xed it
  // ends at 0x9f, which shuts out surrogates; after 0xf4 it ends at 0x8f, which keeps the value
  // within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c == 0xe0) { n = 3; lo = 0xa0; }
  else if (c >= 0xe1 && c <= 0xec) n = 3;
  else if (c == 0xed) { n = 3; hi = 0x9f; }
  else if (c >= 0xee && c <= 0xef) n = 3;
  else if (c == 0xf0) { n = 4; lo = 0x90; }
  else if (c >= 0xf1 && c <= 0xf3) n = 4;
  else if (c == 0xf4) { n = 4; hi = 0x8f; }
  else return 0;
  // A sequence cut off by the end of the text counts as malformed; this test must come before the
  // reads of the following bytes.
  if (at + n > s.size()) return 0;
  if (b(at + 1) < lo || b(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(at + i) < 0x80 || b(at + i) > 0xbf) return 0;
  }
  return n;
}

// Called where utf8_sequence gave 0, and gives at least 1, so the caller's loop moves on. For e2
// 82 41 the lead wants three bytes, 82 fits and 41 does not, so the result is 2 and the 41 is read
// afresh as "A". For ed a0 80 the a0 is above 0x9f, so the result is 1, and the two bytes left are
// then replaced one by one.
std::size_t maximal_prefix(std::string_view s, std::size_t at) {
  // The longest start of a valid sequence, replaced by one U+FFFD as Python
  // and the Unicode standard's practice do.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c == 0xe0) { n = 3; lo = 0xa0; }
  else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) n = 3;
  else if (c == 0xed) { n = 3; hi = 0x9f; }
  else if (c == 0xf0) { n = 4; lo = 0x90; }
  else if (c >= 0xf1 && c <= 0xf3) n = 4;
  else if (c == 0xf4) { n = 4; hi = 0x8f; }
  else return 1;
  std::size_t len = 1;
  for (std::size_t i = 1; i < n && at + i < s.size(); ++i) {
    const unsigned char x = b(at + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    if (x < l || x > h) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first size, not a limit: one bad byte turns into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (std::size_t n = utf8_sequence(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      i += maximal_prefix(bytes, i);
    }
  }
  return out;
}

RowPtr status_row(const client::Status& s) {
  // The braces pick the integer alternative of Value outright and would refuse to compile a
  // narrowing conversion.
  return make(Cls::Status, {s.registry_id, std::uint64_t{s.schema_version}, s.resources, s.leases, s.sessions,
                            s.reconciliation_required});
}

RowPtr doctor_row(const client::DoctorReport& d) {
  return make(Cls::DoctorReport, {d.daemon, d.registry, d.engine, opt_text(d.client_version), opt_text(d.server_version)});
}

RowPtr job_status_row(std::uint64_t id, const client::JobStatus& s) {
  Value error = s.error ? Value(redact_diagnostic(*s.error)) : Value(std::monostate{});
  return make(Cls::JobStatus, {id, s.state, std::move(error)});
}

RowPtr job_log_page_row(const client::JobLogPage& p) {
  RowList records{Cls::JobLogRecord, {}};
  records.rows.reserve(p.records.size());
  for (const auto& r : p.records)
    records.rows.push_back(make(Cls::JobLogRecord, {r.cursor, redact_diagnostic(r.line)}));
  return make(Cls::JobLogPage, {p.retained_from, p.next, p.gap, std::move(records)});
}

RowPtr registry_page_row(const client::RegistryResourcePage& p) {
  RowList records{Cls::RegistryResource, {}};
  for (const auto& r : p.records)
    records.rows.push_back(make(Cls::RegistryResource, {r.id, r.kind, r.name, r.stack, r.generation, r.state,
                                                        r.retention, r.created_at, r.last_used}));
  return make(Cls::RegistryResourcePage, {opt_u64(p.next), std::move(records)});
}

RowPtr setup_event_page_row(const wire::SetupEnsureEventPageReply& p) {
  RowList records{Cls::SetupEnsureEvent, {}};
  for (const auto& e : p.events)
    records.rows.push_back(make(Cls::SetupEnsureEvent, {e.cursor, e.at, e.kind, redact_diagnostic(e.detail)}));
  return make(Cls::SetupEnsureEventPage, {opt_u64(p.next), std::move(records)});
}

RowPtr setup_gc_preview_row(const wire::SetupGcPreviewReply& p) {
  RowList candidates{Cls::SetupGcCandidate, {}};
  for (const auto& c : p.candidates) candidates.rows.push_back(candidate_row(Cls::SetupGcCandidate, c));
  // The counts form a row of their own, nested as one field, so Python sees an object with its own
  // attributes between next and candidates.
  RowPtr counts = make(Cls::SetupGcPreviewCounts, {p.protected_not_retired, p.protected_ambiguous_use,
                                                   p.protected_lease, p.protected_session, p.excluded_unmanaged});
  return make(Cls::SetupGcPreviewPage, {opt_u64(p.next), std::move(counts), std::move(candidates)});
}

RowPtr manifest_volume_preview_row(const wire::ManifestVolumePreviewReply& p) {
  RowList candidates{Cls::ManifestVolumeGcCandidate, {}};
  for (const auto& c : p.candidates) candidates.rows.push_back(candidate_row(Cls::ManifestVolumeGcCandidate, c));
  RowPtr counts = make(Cls::ManifestVolumeGcPreviewCounts,
                       {p.protected_not_retired, p.protected_policy, p.protected_ambiguous_use, p.protected_lease,
                        p.protected_session, p.protected_intent, p.excluded_unmanaged});
  return make(Cls::ManifestVolumeGcPreviewPage, {opt_u64(p.next), std::move(counts), std::move(candidates)});
}

RowPtr setup_reconcile_preview_row(const wire::SetupReconcilePreviewReply& p) {
  RowList records{Cls::SetupReconcileRecord, {}};
  for (const auto& r : p.records) {
    // An empty token is given to Python as None, so a reader tests for None instead of for an
    // empty str.
    Value token = r.repair_token.empty() ? Value(std::monostate{}) : Value(r.repair_token);
    records.rows.push_back(make(Cls::SetupReconcileRecord, {r.id, r.name, r.generation, r.drift, std::move(token)}));
  }
  return make(Cls::SetupReconcilePreviewPage, {opt_u64(p.next), std::move(records)});
}

// The class given must have two fields, read in this order: for SetupRetiredStopResult, first is
// stopped and second is already_stopped.
RowPtr two_flags_row(Cls cls, bool first, bool second) { return make(cls, {first, second}); }

RowPtr setup_done_row(const wire::SetupDoneReply& r) { return make(Cls::SetupDoneResult, {r.uses, r.resources}); }

RowPtr setup_plan_row(vorn_setup::SetupPlan plan) {
  // Both start as monostate, and one branch below fills one of them, so the other reads as None in
  // Python; app_kind tells which one is set.
  Value image, dockerfile;
  std::string app_kind;
  if (const auto* built = std::get_if<vorn_setup::PlanInlineDockerfile>(&plan.app_source)) {
    app_kind = "inline_dockerfile";
    dockerfile = lossy_utf8(built->dockerfile_path.native());
  } else {
    app_kind = "pinned_image";
    image = std::get<vorn_setup::PlanPinnedImage>(plan.app_source).image;
  }
  Value asset_root = plan.asset_root ? Value(lossy_utf8(plan.asset_root->native())) : Value(std::monostate{});
  // The literal false is the applied field, next to last in the class's entry in specs().
  return make(Cls::SetupPlan,
              {std::string(vorn_setup::source_kind_text(plan.source_kind)), std::move(plan.content_sha256),
               plan.schema_version, lossy_utf8(plan.workspace.native()), std::move(asset_root), std::move(app_kind),
               std::move(image), std::move(dockerfile), false, std::move(plan.task_names)});
}

RowPtr compose_plan_row(const vorn_core::compose::ComposePlan& plan, std::string document_json) {
  // The plan is borrowed, so its texts are copied, while the document text was passed by value and
  // is moved. The closing false is the applied field.
  return make(Cls::ComposePlan, {std::uint64_t{plan.version}, plan.digest, plan.normalized_json,
                                 std::move(document_json), false});
}

}  // namespace vorn_native::module
