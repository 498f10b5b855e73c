#pragma once
// One `tools/call`: the request's parameters are checked, the call is
// offered to the CI tool dispatcher first, and any other tool has its
// arguments checked, runs one backend operation (or plans in-process) and is
// rendered. Whatever happens the answer is a tool result: {content: [{type:
// "text", text}], isError, structuredContent (on success only)}. A daemon
// failure reads "native Vorn daemon request failed" and carries none of the
// daemon's own error. Keeps nothing between calls.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/mcp/backend.hpp"

namespace vorn_service::mcp {

inline constexpr std::string_view kDaemonRequestFailed = "native Vorn daemon request failed";
inline constexpr std::string_view kSetupPlanFailed = "Vorn setup plan failed";

// The tool result of one call; `params` absent when the request had none.
[[nodiscard]] nlohmann::json call_tool(std::optional<nlohmann::json> params, const backend::Backend& backend);

// The success result: the compact text of `value` and the value itself.
[[nodiscard]] nlohmann::json tool_success(nlohmann::json value);
// The failure result with one message.
[[nodiscard]] nlohmann::json tool_error(std::string_view message);

}  // namespace vorn_service::mcp
