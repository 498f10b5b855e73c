/*
 * Tests call arguments and words service errors for the caller. A Refusal is an optional text:
 * empty means the argument passed, a value is the message to show, so a true Refusal is a failure.
 * The larger validators run the smaller ones in a fixed order and return the first refusal, which
 * makes that order decide the message when several arguments are bad.
 */
#include "vorn_native/checks.hpp"

#include <fmt/format.h>

#include <variant>

#include "vorn_base/overloaded.hpp"
#include "vorn_base/text.hpp"
#include "vorn_core/setup.hpp"

namespace vorn_native::checks {

namespace {

// Compares plain ranges instead of using std::isalnum, so the answer does not hang on the locale
// and bytes above 0x7f, which may be negative as char, are simply not matched.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Refusal workspace_refusal(std::string_view workspace) {
  // Tested first so that bad encoding gets its own message; an empty text passes this line and is
  // caught by the next.
  if (!vorn_service::wire::valid_utf8(workspace)) return "workspace must be valid UTF-8";
  // The size counts bytes, not characters, so a path with accents reaches the limit sooner. An
  // embedded NUL has to be looked for because a string_view can carry one, while a C path would
  // end there.
  if (workspace.empty() || workspace.size() > kMaxWorkspaceBytes || workspace.find('\0') != std::string_view::npos)
    return "workspace is empty or invalid";
  return std::nullopt;
}

// Both ranges include their ends. The numbers are written out in the texts as well, so a change to
// either constant needs its message changed too.
Refusal bounds_refusal(std::uint64_t deadline_ms, std::uint32_t output_limit) {
  if (deadline_ms < 1 || deadline_ms > kMaxDeadlineMs) return "deadline_ms must be between 1 and 300000";
  if (output_limit < 1 || output_limit > kMaxOutputLimit) return "output_limit must be between 1 and 8388608";
  return std::nullopt;
}

}  // namespace

Refusal job_id(std::uint64_t id) {
  if (id == 0) return "job_id must be positive";
  return std::nullopt;
}

Refusal page_limit(std::uint32_t limit) {
  if (limit < 1 || limit > kMaxPageLimit) return "limit must be between 1 and 64";
  return std::nullopt;
}

Refusal job_log_limit(std::uint32_t limit) {
  if (limit < 1 || limit > kMaxJobLogLimit) return "limit must be between 1 and 256";
  return std::nullopt;
}

// The method name is put into the text: "setup_done" without confirmation gives "setup_done
// requires confirm=True".
Refusal confirmed(std::string_view method, bool confirm) {
  if (!confirm) return fmt::format("{} requires confirm=True", method);
  return std::nullopt;
}

// Matches the whole text exactly, case included; there is no default, so an empty text is refused.
std::expected<vorn_service::wire::SetupPolicy, std::string> policy(std::string_view text) {
  if (text == "offline_cache_only") return vorn_service::wire::SetupPolicy::Offline;
  if (text == "online_refresh") return vorn_service::wire::SetupPolicy::Refresh;
  return std::unexpected(std::string(kPolicyRefused));
}

// Accepts "build-1" but neither "-build" nor "a.b". The empty test comes first because front() on
// an empty view is undefined.
bool valid_task_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTaskNameBytes || !ascii_alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Looser than a task name in one point: the first character may be a dash or an underscore, so
// "_web" passes.
bool valid_stack(std::string_view stack) {
  if (stack.empty() || stack.size() > kMaxStackBytes) return false;
  for (char c : stack) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The tests here look at the path as one text; what counts as a plain component is left to
// plain_path_components.
bool safe_manifest_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxManifestBytes) return false;
  if (path.find('\0') != std::string_view::npos || path.front() == '/' || path.find('\\') != std::string_view::npos)
    return false;
  return vorn_base::plain_path_components(path);
}

Refusal validate_setup_prepare_input(std::string_view workspace, std::string_view config_locator,
                                     std::uint64_t deadline_ms, std::uint32_t output_limit) {
  if (auto r = workspace_refusal(workspace)) return r;
  if (!vorn_core::setup::parse_setup_config_locator(config_locator)) return "setup config locator is invalid";
  return bounds_refusal(deadline_ms, output_limit);
}

Refusal validate_setup_task_input(std::string_view workspace, std::string_view config_locator,
                                  std::uint64_t deadline_ms, std::uint32_t output_limit, std::string_view task_name) {
  // Runs the whole prepare check first, so a bad deadline is reported ahead of a bad task name.
  if (auto r = validate_setup_prepare_input(workspace, config_locator, deadline_ms, output_limit)) return r;
  if (!valid_task_name(task_name)) return "task_name is invalid";
  return std::nullopt;
}

Refusal validate_manifest_ensure_input(std::string_view workspace, std::string_view manifest, std::string_view stack,
                                       std::uint64_t deadline_ms, std::uint32_t output_limit) {
  if (auto r = workspace_refusal(workspace)) return r;
  if (!safe_manifest_path(manifest)) return "manifest must be a safe workspace-relative path";
  if (!valid_stack(stack)) return "stack is invalid";
  return bounds_refusal(deadline_ms, output_limit);
}

// Refuses only the NUL; whether the tool exists is found out by ci_call when it dispatches.
Refusal ci_tool_name(std::string_view tool) {
  if (tool.find('\0') != std::string_view::npos) return "tool must not contain a NUL character";
  return std::nullopt;
}

// Only a Ci error passes its own code and message on; the other kinds are reduced to fixed texts
// without their detail. Io and Deadline share one text, so the caller cannot tell them apart. The
// visitor has no catch-all, so a new kind of error does not compile until it is given a text.
std::string service_error(const vorn_service::Error& error) {
  using E = vorn_service::Error;
  constexpr std::string_view kUnavailable = "Vorn daemon is unavailable or did not respond in time";
  constexpr std::string_view kFailed = "Vorn daemon request failed";
  return std::visit(vorn_base::Overloaded{
                        [&](const E::Io&) { return std::string(kUnavailable); },
                        [&](const E::Registry&) { return std::string(kFailed); },
                        [&](const E::Deadline&) { return std::string(kUnavailable); },
                        [](const E::Unauthorized&) { return std::string("Vorn daemon authentication failed"); },
                        [&](const E::Random&) { return std::string(kFailed); },
                        [](const E::EndpointOccupied&) { return std::string("Vorn daemon endpoint is unavailable"); },
                        [&](const E::ActorClosed&) { return std::string(kFailed); },
                        [](const E::Protocol&) { return std::string("Vorn daemon rejected the request"); },
                        [](const E::Ci& ci) { return fmt::format("Vorn CI {}: {}", ci.code, ci.message); },
                    },
                    error.value());
}

}  // namespace vorn_native::checks
