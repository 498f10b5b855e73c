#pragma once
// What the Python module checks before any native work, and how a native
// failure becomes the text of the Python error: the argument checks of the
// Client methods (each gives the ValueError text or nothing), the fixed
// texts that name only the kind of a daemon failure, the CI tool call, and
// in-process setup planning. No Python here: the module's wrappers convert
// Python values first and raise what these return.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_native::checks {

// A refused argument: the ValueError text.
using Refusal = std::optional<std::string>;

inline constexpr std::uint64_t kMaxDeadlineMs = 300000;
inline constexpr std::uint32_t kMaxOutputLimit = 8388608;
inline constexpr std::size_t kMaxWorkspaceBytes = 8192;
inline constexpr std::size_t kMaxManifestBytes = 4096;
inline constexpr std::size_t kMaxStackBytes = 128;
inline constexpr std::size_t kMaxTaskNameBytes = 64;
inline constexpr std::uint32_t kMaxPageLimit = 64;
inline constexpr std::uint32_t kMaxJobLogLimit = 256;
inline constexpr std::uint32_t kDefaultLimit = 64;

inline constexpr std::string_view kPolicyRefused = "policy must be 'online_refresh' or 'offline_cache_only'";

// "job_id must be positive" for 0.
Refusal job_id(std::uint64_t id);
// "limit must be between 1 and 64" outside 1..=64.
Refusal page_limit(std::uint32_t limit);
// "limit must be between 1 and 256" outside 1..=256.
Refusal job_log_limit(std::uint32_t limit);
// "{method} requires confirm=True" when not confirmed.
Refusal confirmed(std::string_view method, bool confirm);
// Exactly "offline_cache_only" or "online_refresh", byte for byte.
[[nodiscard]] std::expected<vorn_service::wire::SetupPolicy, std::string> policy(std::string_view text);

// 1..=64 bytes, an ASCII letter or digit first, then letters, digits, "-", "_".
bool valid_task_name(std::string_view name);
// 1..=128 bytes of ASCII letters, digits, "-" and "_".
bool valid_stack(std::string_view stack);
// 1..=4096 bytes, no NUL, no leading "/", no backslash, and no empty, "." or
// ".." component.
bool safe_manifest_path(std::string_view path);

// The workspace (raw path bytes), the locator, the deadline and the output
// limit of a setup submission, in that order.
Refusal validate_setup_prepare_input(std::string_view workspace, std::string_view config_locator,
                                     std::uint64_t deadline_ms, std::uint32_t output_limit);
// The same, then the task name.
Refusal validate_setup_task_input(std::string_view workspace, std::string_view config_locator,
                                  std::uint64_t deadline_ms, std::uint32_t output_limit, std::string_view task_name);
// The workspace, the manifest path, the stack, the deadline and the output
// limit of a manifest submission.
Refusal validate_manifest_ensure_input(std::string_view workspace, std::string_view manifest, std::string_view stack,
                                       std::uint64_t deadline_ms, std::uint32_t output_limit);

// The RuntimeError text of a daemon-client failure: the kind alone, never
// the detail; a CI error shows its code and message.
std::string service_error(const vorn_service::Error& error);

// Generic text of a native failure that is no daemon-client error (a C++
// exception caught at the module's edge).
inline constexpr std::string_view kNativeFailure = "Vorn native call failed";

// The short name of a CI tool: "tool must not contain a NUL character"
// for one that holds a NUL (no tool's name does, and a message would show
// it cut there).
Refusal ci_tool_name(std::string_view tool);

// The longest arguments text a CI tool takes from Python, as an agent's
// whole request line is bounded for the MCP server.
inline constexpr std::size_t kMaxCiArgumentsBytes = 65536;

// One CI tool through the dispatcher, over a one-worker runtime and the
// daemon client of `state_dir`: the compact reply text, or the failure text
// ("invalid arguments: {}", "unknown CI tool {}" with the name cut to a
// bounded echo, the tool's own text, or the runtime's construction error).
// Arguments over kMaxCiArgumentsBytes are refused before anything is
// parsed: "invalid arguments: the arguments are {} bytes, over the
// 65536-byte tool limit".
[[nodiscard]] std::expected<std::string, std::string> ci_call(const std::filesystem::path& state_dir,
                                                              const std::string& tool, const std::string& arguments_json);

}  // namespace vorn_native::checks

namespace vorn_native {

// Plans a setup in process on a current-thread runtime: the plan, or the
// planning error's text ("setup acquisition: {}", "setup materialization:
// {}") or the runtime's construction error.
[[nodiscard]] std::expected<vorn_setup::SetupPlan, std::string> native_plan_setup(const std::filesystem::path& state_dir,
                                                                                 std::filesystem::path workspace,
                                                                                 std::string config_locator,
                                                                                 bool refresh);

}  // namespace vorn_native
