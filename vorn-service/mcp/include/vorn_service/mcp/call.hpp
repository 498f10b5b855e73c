#pragma once
// One `tools/call`: the request's parameters are checked, the call is
// offered to the CI tool dispatcher first, and any other tool has its
// arguments checked, runs one backend operation (or plans in-process) and is
// rendered. Whatever happens the answer is a tool result: {content: [{type:
// "text", text}], isError, structuredContent (on success only)}. A daemon
// failure reads "native Vorn daemon request failed" and carries none of the
// daemon's own error. Keeps nothing between calls.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/mcp/backend.hpp"

namespace vorn_service::mcp {

inline constexpr std::string_view kDaemonRequestFailed = "native Vorn daemon request failed";
inline constexpr std::string_view kSetupPlanFailed = "Vorn setup plan failed";

// A tool result as its one content text and whether it reports a failure.
// A success's structured content is the value whose compact text that is,
// so the two make the whole result.
struct ToolResult {
  std::string text;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

// The tool result of one call; `params` absent when the request had none.
[[nodiscard]] nlohmann::json call_tool(std::optional<nlohmann::json> params, const backend::Backend& backend);
// The same call's result as its text; call_tool gives result_json of it.
[[nodiscard]] ToolResult run_tool(std::optional<nlohmann::json> params, const backend::Backend& backend);

// The result object of a tool result.
[[nodiscard]] nlohmann::json result_json(const ToolResult& result);
// Its compact text, members in key order: what dump_sorted writes of
// result_json, written straight from the text.
[[nodiscard]] std::string result_text(const ToolResult& result);
// The same text appended to `out`, for an answer that holds it.
void append_result_text(std::string& out, const ToolResult& result);
// Room enough for what append_result_text adds for `result`, unless its
// text is mostly bytes to escape.
[[nodiscard]] std::size_t result_text_room(const ToolResult& result);

// The success result: the compact text of `value` and the value itself.
[[nodiscard]] nlohmann::json tool_success(nlohmann::json value);
// The failure result with one message.
[[nodiscard]] nlohmann::json tool_error(std::string_view message);

}  // namespace vorn_service::mcp
