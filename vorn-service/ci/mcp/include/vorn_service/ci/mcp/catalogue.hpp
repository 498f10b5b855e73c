#pragma once
// The catalogue of the ten CI tools: for each, its name, description, input
// schema and behaviour hints, built afresh as generic JSON values on every
// call (objects write their keys in byte order). It only describes the
// arguments; the dispatcher reads and checks them when a tool is called.

#include <array>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_service::ci::mcp {

// The tool names in catalogue order.
inline constexpr std::array<std::string_view, 10> kToolNames = {
    "vorn_ci_plan", "vorn_ci_run",  "vorn_ci_status", "vorn_ci_list",   "vorn_ci_logs",
    "vorn_ci_wait", "vorn_ci_cancel", "vorn_ci_retry", "vorn_ci_report", "vorn_ci_runners"};

// The ten entries in catalogue order, each {name, description, inputSchema,
// annotations}; reads nothing and cannot fail.
[[nodiscard]] std::vector<nlohmann::json> tools();

// The input schema `vorn_ci_plan` and `vorn_ci_run` share; a fresh copy per call.
[[nodiscard]] nlohmann::json run_schema();

// The input schema of a tool that works on one existing run: the property
// `run`, one more property per member of `further` when it is an object
// (anything else adds nothing), and `run` alone required.
[[nodiscard]] nlohmann::json run_ref_schema(const nlohmann::json& further);

// The four hints: read-only, destructive, idempotent (the read-only flag
// again) and open-world (always false).
[[nodiscard]] nlohmann::json annotations(bool read_only, bool destructive);

}  // namespace vorn_service::ci::mcp
