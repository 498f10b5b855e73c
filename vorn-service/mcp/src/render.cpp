/*
 * Turns backend replies and plans into the JSON that the tools answer with. The public functions
 * take their reply by value, so they can move strings out of it, and return one object with a
 * fixed set of keys. Private helpers keep the shared conventions: a missing value is written as
 * null under its key instead of being left out, a time that is not finite becomes null, and a path
 * becomes UTF-8 text. Job errors, log lines and event details pass through redact_diagnostic on
 * the way.
 */
#include "vorn_service/mcp/render.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "vorn_base/utf8.hpp"
#include "vorn_native/redact.hpp"

namespace vorn_service::mcp::render {

namespace {

using nlohmann::json;

// JSON has no form for NaN or infinity, so a reader must expect null where a time is usual.
json time_value(double seconds) { return std::isfinite(seconds) ? json(seconds) : json(nullptr); }

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The test is on the optional, not on its value: a cursor of 0 is written as 0, and only a missing
// one as null.
json next_cursor(const std::optional<std::uint64_t>& next) { return next ? json(*next) : json(nullptr); }

// A path's native bytes need not be UTF-8, while JSON text must be. The conversion may alter such
// a name, so the text is for display and may not open the same file.
json path_text(const std::filesystem::path& path) { return vorn_base::lossy_utf8(path.native()); }

// Shared by the setup and volume previews. token is what a caller hands back to an apply tool to
// pick that one candidate.
json candidates_json(const std::vector<wire::GcCandidate>& candidates) {
  json out = json::array();
  for (const auto& c : candidates)
    out.push_back(json{{"generation", c.generation}, {"id", c.id}, {"name", c.name}, {"reason", c.reason},
                       {"token", c.token}});
  return out;
}

// Flags carries no names for its two values, so the caller must give the names in the operation's
// order; swapped names would compile and report the wrong thing. With removed and
// reconciled_missing, the flags true and false mean that the item was removed.
json two_flags(std::string_view first, std::string_view second, backend::Flags flags) {
  json out = json::object();
  out[std::string(first)] = flags.first;
  out[std::string(second)] = flags.second;
  return out;
}

// Shifts only A to Z, whatever the locale: Q is 81, and 81 - 65 + 97 = 113 is q. Other bytes, such
// as those of multi-byte UTF-8, stay as they are.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Either version may be missing and is then null; the daemon, engine and registry parts are passed
// on as they come.
json doctor_json(client::DoctorReport report) {
  json out = json::object();
  out["client_version"] = optional_text(report.client_version);
  out["daemon"] = std::move(report.daemon);
  out["engine"] = std::move(report.engine);
  out["registry"] = std::move(report.registry);
  out["server_version"] = optional_text(report.server_version);
  return out;
}

json status_json(client::Status status) {
  json out = json::object();
  out["leases"] = status.leases;
  out["reconciliation_required"] = status.reconciliation_required;
  out["registry_id"] = std::move(status.registry_id);
  out["resources"] = status.resources;
  out["schema_version"] = status.schema_version;
  out["sessions"] = status.sessions;
  return out;
}

// The error key is there for a job without an error too, as null, so a reader can test its value
// without looking for the key.
json job_json(client::JobStatus job) {
  json out = json::object();
  // Job errors, log lines and setup event details can carry credentials the
  // daemon's masker never knew (a URL's user information, a token in a
  // command line): an agent sees them redacted, as Python code does.
  out["error"] = job.error ? json(vorn_native::redact_diagnostic(*job.error)) : json(nullptr);
  out["job_id"] = job.id;
  // The daemon's status reply capitalises the word ("Queued"); agents get
  // the same lower-case word as the jobs view.
  out["state"] = lower_ascii(std::move(job.state));
  return out;
}

// next is written as it comes, not through next_cursor as on the other pages. The lines are
// redacted one by one, so a secret is judged within its own line.
json log_page_json(client::JobLogPage page) {
  json records = json::array();
  for (auto& r : page.records) records.push_back(json{{"cursor", r.cursor}, {"line", vorn_native::redact_diagnostic(r.line)}});
  json out = json::object();
  out["gap"] = page.gap;
  out["next"] = page.next;
  out["records"] = std::move(records);
  out["retained_from"] = page.retained_from;
  return out;
}

json resource_page_json(client::RegistryResourcePage page) {
  json records = json::array();
  for (auto& r : page.records) {
    json one = json::object();
    one["created_at"] = time_value(r.created_at);
    one["generation"] = std::move(r.generation);
    one["id"] = std::move(r.id);
    one["kind"] = std::move(r.kind);
    one["last_used"] = time_value(r.last_used);
    one["name"] = std::move(r.name);
    one["retention"] = std::move(r.retention);
    one["stack"] = std::move(r.stack);
    one["state"] = std::move(r.state);
    records.push_back(std::move(one));
  }
  json out = json::object();
  out["next"] = next_cursor(page.next);
  out["records"] = std::move(records);
  return out;
}

json setup_ensure_event_page_json(wire::SetupEnsureEventPageReply page) {
  json records = json::array();
  // Only detail is redacted. kind goes out unchanged, so it must stay a plain label.
  for (auto& e : page.events)
    records.push_back(json{{"at", time_value(e.at)}, {"cursor", e.cursor}, {"detail", vorn_native::redact_diagnostic(e.detail)},
                           {"kind", std::move(e.kind)}});
  json out = json::object();
  out["next"] = next_cursor(page.next);
  out["records"] = std::move(records);
  return out;
}

// counts sums up what was left out of the candidates, one number for each reason.
json setup_gc_preview_json(wire::SetupGcPreviewReply page) {
  json out = json::object();
  out["candidates"] = candidates_json(page.candidates);
  out["counts"] = json{{"excluded_unmanaged", page.excluded_unmanaged},
                       {"protected_ambiguous_use", page.protected_ambiguous_use},
                       {"protected_lease", page.protected_lease},
                       {"protected_not_retired", page.protected_not_retired},
                       {"protected_session", page.protected_session}};
  out["next"] = next_cursor(page.next);
  return out;
}

// Serves both the collection and the release preview of volumes. It has two counts more than the
// setup preview, protected_intent and protected_policy, and a fixed preview_only mark.
json manifest_volume_gc_preview_json(wire::ManifestVolumePreviewReply page) {
  json out = json::object();
  out["candidates"] = candidates_json(page.candidates);
  out["counts"] = json{{"excluded_unmanaged", page.excluded_unmanaged},
                       {"protected_ambiguous_use", page.protected_ambiguous_use},
                       {"protected_intent", page.protected_intent},
                       {"protected_lease", page.protected_lease},
                       {"protected_not_retired", page.protected_not_retired},
                       {"protected_policy", page.protected_policy},
                       {"protected_session", page.protected_session}};
  out["next"] = next_cursor(page.next);
  out["preview_only"] = true;
  return out;
}

// A record whose repair_token is null cannot be passed to the repair tool, whose schema demands a
// string.
json setup_reconcile_preview_json(wire::SetupReconcilePreviewReply page) {
  json records = json::array();
  for (auto& r : page.records) {
    json one = json::object();
    one["drift"] = std::move(r.drift);
    one["generation"] = std::move(r.generation);
    one["id"] = std::move(r.id);
    one["name"] = std::move(r.name);
    // The wire carries "no repair" as an empty token.
    one["repair_token"] = r.repair_token.empty() ? json(nullptr) : json(std::move(r.repair_token));
    records.push_back(std::move(one));
  }
  json out = json::object();
  out["next"] = next_cursor(page.next);
  out["preview_only"] = true;
  out["records"] = std::move(records);
  return out;
}

// Used by three tools: the removal of setup containers, of retired volumes and of released
// volumes.
json setup_gc_apply_json(backend::Flags flags) { return two_flags("removed", "reconciled_missing", flags); }

json setup_stop_retired_json(backend::Flags flags) { return two_flags("stopped", "already_stopped", flags); }

json setup_reconcile_repair_missing_json(backend::Flags flags) {
  return two_flags("repaired", "already_repaired", flags);
}

json setup_done_json(wire::SetupDoneReply done) {
  return json{{"resources_completed", done.resources}, {"uses_completed", done.uses}};
}

// applied is fixed at false and not read from the plan, so the reply cannot be taken for a
// finished setup.
json setup_plan_json(vorn_setup::SetupPlan plan) {
  json source = json::object();
  if (const auto* pinned = std::get_if<vorn_setup::PlanPinnedImage>(&plan.app_source)) {
    source["image"] = pinned->image;
    source["kind"] = "pinned_image";
  } else {
    // std::get throws for another alternative than this one, so a third kind of source would need
    // its own branch first.
    source["dockerfile_path"] = path_text(std::get<vorn_setup::PlanInlineDockerfile>(plan.app_source).dockerfile_path);
    source["kind"] = "inline_dockerfile";
  }
  json tasks = json::array();
  for (auto& name : plan.task_names) tasks.push_back(std::move(name));
  json out = json::object();
  out["action"] = "plan";
  out["app_source"] = std::move(source);
  out["applied"] = false;
  out["asset_root"] = plan.asset_root ? path_text(*plan.asset_root) : json(nullptr);
  out["content_sha256"] = std::move(plan.content_sha256);
  out["schema_version"] = plan.schema_version;
  out["source_kind"] = std::string(vorn_setup::source_kind_text(plan.source_kind));
  out["task_names"] = std::move(tasks);
  out["workspace"] = path_text(plan.workspace);
  return out;
}

// applied is fixed at false here as well; action is what tells this reply from that of
// setup_plan_json.
json compose_plan_json(vorn_core::compose::ComposePlan plan) {
  json out = json::object();
  out["action"] = "compose_plan";
  out["applied"] = false;
  out["digest"] = std::move(plan.digest);
  out["document"] = plan.document;
  out["normalized_json"] = std::move(plan.normalized_json);
  out["version"] = plan.version;
  return out;
}

}  // namespace vorn_service::mcp::render
