#pragma once
// The tool catalogue of the MCP server: the server's own 28 tools in their
// fixed order, then the ten CI tools, each entry {name, description,
// inputSchema, annotations}. Built afresh from constants as generic JSON
// values (objects write their keys in byte order) on every call; it only
// describes the arguments, which the checks of `arguments.hpp` decide.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_service::mcp::schemas {

// The server's own tools, in catalogue order.
inline constexpr std::array<std::string_view, 28> kToolNames = {
    "vorn_status",
    "vorn_jobs",
    "vorn_doctor",
    "vorn_registry_resources",
    "vorn_setup_ensure_events",
    "vorn_setup_gc_preview",
    "vorn_manifest_volume_gc_preview",
    "vorn_manifest_volume_gc_apply",
    "vorn_manifest_volume_release_preview",
    "vorn_manifest_volume_release_apply",
    "vorn_setup_reconcile_preview",
    "vorn_setup_reconcile_repair_missing",
    "vorn_setup_gc_apply",
    "vorn_setup_stop_retired",
    "vorn_setup_done",
    "vorn_setup_adopt",
    "vorn_job_status",
    "vorn_job_logs",
    "vorn_job_cancel",
    "vorn_setup_plan",
    "vorn_compose_plan",
    "vorn_setup_prepare",
    "vorn_setup_ensure",
    "vorn_manifest_ensure",
    "vorn_manifest_converge",
    "vorn_manifest_app_task",
    "vorn_setup_task",
    "vorn_setup_app_task",
};

// {"tools": [the 28 entries, then the ten CI entries]}; reads nothing, reaches
// no daemon and cannot fail.
[[nodiscard]] nlohmann::json tools_list();

// The shared input schemas; each tool that uses one embeds its own copy.
// `after` and `limit` (tools 4 and 5).
[[nodiscard]] nlohmann::json registry_page_schema();
// `job_id` (tools 17 and 19).
[[nodiscard]] nlohmann::json job_id_schema();
// `workspace`, `after` and `limit` of the previews (tools 6, 7, 9 and 11).
[[nodiscard]] nlohmann::json setup_gc_preview_schema();
// `workspace`, `candidate_token` and `confirm` of the applies (tools 8, 10,
// 12, 13 and 14).
[[nodiscard]] nlohmann::json setup_gc_apply_schema();
// The setup task tools (27 and 28).
[[nodiscard]] nlohmann::json setup_task_schema();

}  // namespace vorn_service::mcp::schemas
