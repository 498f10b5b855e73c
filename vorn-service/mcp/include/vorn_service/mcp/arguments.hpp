#pragma once
// The argument checks of the server's own 28 tools: each reads a call's
// arguments object (never changing it) into the plain values or the request
// record its backend operation takes, or stops at the first rule that fails
// with that rule's fixed text. The texts name the rule, never the offending
// key or value. Keys are compared byte for byte; a key present with null is
// present. An unsigned integer is a JSON integer without sign, fraction or
// exponent that fits in 64 bits; a text's length is counted in bytes.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/executors.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_service/wire_validate_detail.hpp"

namespace vorn_service::mcp::arguments {

// A check's result: the values, or the failing rule's text.
template <class T>
using Checked = std::expected<T, std::string_view>;

// The daemon's own bounds of the requests the tools build, so that a tool
// refuses what the daemon would.
inline constexpr std::size_t kMaxSetupText = wire_validate::detail::kMaxRequestTextBytes;
inline constexpr std::size_t kMaxTaskName = wire_validate::detail::kMaxTaskNameBytes;
inline constexpr std::size_t kMaxStack = wire_validate::detail::kMaxStackBytes;
inline constexpr std::size_t kMaxCandidateToken = wire_validate::detail::kMaxTokenHexDigits;
inline constexpr std::uint64_t kSetupDeadlineMs = wire_validate::detail::kMaxSetupDeadlineMs;
inline constexpr std::uint64_t kSetupOutputLimit = wire_validate::detail::kMaxSetupOutputLimit;
inline constexpr std::uint64_t kManifestDeadlineMs = wire_validate::detail::kMaxManifestDeadlineMs;
inline constexpr std::uint64_t kManifestOutputLimit = wire_validate::detail::kMaxManifestOutputLimit;
inline constexpr std::uint32_t kPageLimit = wire_validate::detail::kMaxPageLimit;
// Bytes of a document a tool reads in process.
inline constexpr std::size_t kMaxDocument = 32768;

// ---- building blocks --------------------------------------------------------

// Every key is one of `allowed`, else "unsupported tool argument".
[[nodiscard]] Checked<void> only_arguments(const nlohmann::json& arguments,
                                           std::initializer_list<std::string_view> allowed);
// The value, or `fallback` when the key is absent; "numeric arguments must be
// unsigned integers" for any other value (null too).
[[nodiscard]] Checked<std::uint64_t> optional_u64(const nlohmann::json& arguments, std::string_view key,
                                                  std::uint64_t fallback);
// 1..=maximum: "setup bounds must be positive integers" when absent or not
// an unsigned integer, "setup bound is outside its allowed range" otherwise.
[[nodiscard]] Checked<std::uint64_t> required_bounded_u64(const nlohmann::json& arguments, std::string_view key,
                                                          std::uint64_t maximum);
// A text of 1..=8192 bytes without NUL: "setup arguments must be strings"
// when absent or not a string, "setup argument is empty or exceeds 8 KiB".
[[nodiscard]] Checked<std::string> required_setup_string(const nlohmann::json& arguments, std::string_view key);
// `task_name`: a setup text of at most 64 bytes, an ASCII letter or digit
// first, then letters, digits, "-" or "_".
[[nodiscard]] Checked<std::string> required_setup_task_name(const nlohmann::json& arguments);
// `job_id` of at least 1.
[[nodiscard]] Checked<std::uint64_t> job_id(const nlohmann::json& arguments);

// ---- per tool ------------------------------------------------------------------

struct Page {
  std::uint64_t after = 0;
  std::uint32_t limit = kPageLimit;
  bool operator==(const Page&) const = default;
};
struct WorkspacePage {
  std::string workspace;
  std::uint64_t after = 0;
  std::uint32_t limit = kPageLimit;
  bool operator==(const WorkspacePage&) const = default;
};
struct Candidate {
  std::string workspace;
  std::string token;
  bool operator==(const Candidate&) const = default;
};
struct SetupPlanArguments {
  std::string workspace;
  std::string locator;
  wire::SetupPolicy policy = wire::SetupPolicy::Refresh;
  bool operator==(const SetupPlanArguments&) const = default;
};
struct JobLogsArguments {
  std::uint64_t job_id = 0;
  std::uint64_t after = 0;
  std::uint32_t limit = kPageLimit;
  bool operator==(const JobLogsArguments&) const = default;
};

// The three tools without arguments: an empty object, else
// "<tool> accepts no arguments".
[[nodiscard]] Checked<void> no_arguments(const nlohmann::json& arguments, std::string_view tool);

[[nodiscard]] Checked<Page> registry_page_arguments(const nlohmann::json& arguments);
[[nodiscard]] Checked<WorkspacePage> setup_gc_preview_arguments(const nlohmann::json& arguments);
[[nodiscard]] Checked<Candidate> setup_gc_apply_arguments(const nlohmann::json& arguments);
// The workspace.
[[nodiscard]] Checked<std::string> setup_done_arguments(const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::SetupAdoptRequest> setup_adopt_arguments(const nlohmann::json& arguments);
// `vorn_job_status` and `vorn_job_cancel`: the id is read before the key check.
[[nodiscard]] Checked<std::uint64_t> job_id_arguments(const nlohmann::json& arguments);
[[nodiscard]] Checked<JobLogsArguments> job_logs_arguments(const nlohmann::json& arguments);
[[nodiscard]] Checked<SetupPlanArguments> setup_plan_request(const nlohmann::json& arguments);
// The document.
[[nodiscard]] Checked<std::string> compose_plan_request(const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::SetupPrepareRequest> setup_prepare_request(const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::SetupPrepareRequest> setup_ensure_request(const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::SetupTaskJobRequest> setup_task_request(const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::SetupAppTaskJobRequest> setup_app_task_request(const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::ManifestEnsureJobRequest> manifest_ensure_request(const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::ManifestConvergeJobRequest> manifest_converge_request(
    const nlohmann::json& arguments);
[[nodiscard]] Checked<executors::ManifestAppTaskJobRequest> manifest_app_task_request(
    const nlohmann::json& arguments);

}  // namespace vorn_service::mcp::arguments
