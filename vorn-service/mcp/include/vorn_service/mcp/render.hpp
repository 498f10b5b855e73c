#pragma once
// The answers of the tools whose value is a daemon reply or an in-process
// plan: each renderer turns one record into the generic JSON object the agent
// receives (objects write their keys in byte order). Every listed member is
// always present, an absent value as null; times are floating-point numbers,
// null when not finite; counts, cursors and ids are exact integers over the
// whole unsigned 64-bit range. Renderers only convert: they check and bound
// nothing, and redact only job errors, job log lines and setup event details
// (through the shared credential redactor); texts that are not UTF-8 (setup
// plan paths) are written with U+FFFD in place of their bad bytes.

#include <nlohmann/json.hpp>

#include "vorn_core/compose.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/mcp/backend.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_service::mcp::render {

[[nodiscard]] nlohmann::json doctor_json(client::DoctorReport report);
[[nodiscard]] nlohmann::json status_json(client::Status status);
// The state word in lower case ("queued", "running", ...).
[[nodiscard]] nlohmann::json job_json(client::JobStatus job);
[[nodiscard]] nlohmann::json log_page_json(client::JobLogPage page);
[[nodiscard]] nlohmann::json resource_page_json(client::RegistryResourcePage page);
[[nodiscard]] nlohmann::json setup_ensure_event_page_json(wire::SetupEnsureEventPageReply page);
[[nodiscard]] nlohmann::json setup_gc_preview_json(wire::SetupGcPreviewReply page);
// The volume collection preview and the volume release preview alike.
[[nodiscard]] nlohmann::json manifest_volume_gc_preview_json(wire::ManifestVolumePreviewReply page);
// A record without a repair token renders `repair_token` null.
[[nodiscard]] nlohmann::json setup_reconcile_preview_json(wire::SetupReconcilePreviewReply page);
// {removed, reconciled_missing}: the setup and both volume applies.
[[nodiscard]] nlohmann::json setup_gc_apply_json(backend::Flags flags);
// {stopped, already_stopped}.
[[nodiscard]] nlohmann::json setup_stop_retired_json(backend::Flags flags);
// {repaired, already_repaired}.
[[nodiscard]] nlohmann::json setup_reconcile_repair_missing_json(backend::Flags flags);
[[nodiscard]] nlohmann::json setup_done_json(wire::SetupDoneReply done);
[[nodiscard]] nlohmann::json setup_plan_json(vorn_setup::SetupPlan plan);
[[nodiscard]] nlohmann::json compose_plan_json(vorn_core::compose::ComposePlan plan);

}  // namespace vorn_service::mcp::render
