#pragma once
// The argument records of the CI tools and their one reader. Every key must
// name a field; an optional field may be absent or null; a field with a
// default may be absent but not null; a required field must be present and
// not null. Unsigned means a JSON integer from 0 to 2^64 - 1 (no sign, no
// fraction, no exponent). A failure is the tool error "invalid arguments: "
// with the JSON reader's message; the first one ends the reading.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/client.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/params.hpp"
#include "vorn_service/ci/provider.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::mcp {

// The one secret a run may ask for, by name; its value stays in the daemon.
inline constexpr std::string_view kGithubTokenSecret = "github_token";

// vorn_ci_plan and vorn_ci_run.
struct RunArgs {
  std::string workspace;
  std::optional<std::string> workflow;
  std::optional<std::string> job;
  std::optional<provider::Provider> provider;
  std::optional<provider::Trigger> trigger;
  std::optional<provider::Mode> mode;
  std::optional<std::uint64_t> pr_number;
  std::optional<std::uint64_t> timeout_secs;
  bool github_token = false;
  params::ParamMap inputs;
  params::ParamMap matrix;
  params::ParamMap env;

  // The submission options: the fields as read, the secret name when
  // `github_token` is true, the maps as run parameters; engine, actor and
  // expected commit left to the planner.
  [[nodiscard]] client::SubmitOptions options() const;
  bool operator==(const RunArgs&) const = default;
};

// vorn_ci_list.
struct ListArgs {
  std::optional<std::string> workspace;
  std::optional<wire::RunState> state;
  std::optional<std::uint64_t> limit;
  bool operator==(const ListArgs&) const = default;
};

// vorn_ci_wait.
struct WaitArgs {
  std::string run;
  std::uint64_t deadline_ms = 0;
  bool operator==(const WaitArgs&) const = default;
};

// vorn_ci_status.
struct StatusArgs {
  std::string run;
  bool tree = false;
  bool operator==(const StatusArgs&) const = default;
};

// vorn_ci_cancel.
struct RunArg {
  std::string run;
  bool operator==(const RunArg&) const = default;
};

// vorn_ci_retry.
struct RetryArgs {
  std::string run;
  std::optional<std::string> job;
  bool operator==(const RetryArgs&) const = default;
};

// vorn_ci_report.
struct ReportArgs {
  std::string run;
  std::optional<std::uint64_t> tail;
  bool operator==(const ReportArgs&) const = default;
};

// Reads a record from a copy of the arguments; the arguments are not changed.
// Keys are read in ascending byte order, and after the last one the first
// missing required field in declared order is named.
template <class T>
[[nodiscard]] std::expected<T, std::string> parse(const nlohmann::json& arguments);

template <> std::expected<RunArgs, std::string> parse<RunArgs>(const nlohmann::json&);
template <> std::expected<ListArgs, std::string> parse<ListArgs>(const nlohmann::json&);
// vorn_ci_logs reads the page request the backend takes.
template <> std::expected<LogsRequest, std::string> parse<LogsRequest>(const nlohmann::json&);
template <> std::expected<WaitArgs, std::string> parse<WaitArgs>(const nlohmann::json&);
template <> std::expected<StatusArgs, std::string> parse<StatusArgs>(const nlohmann::json&);
template <> std::expected<RunArg, std::string> parse<RunArg>(const nlohmann::json&);
template <> std::expected<RetryArgs, std::string> parse<RetryArgs>(const nlohmann::json&);
template <> std::expected<ReportArgs, std::string> parse<ReportArgs>(const nlohmann::json&);
// The runners tool reads its whole arguments object as a runner action.
template <> std::expected<wire::RunnerAction, std::string> parse<wire::RunnerAction>(const nlohmann::json&);

}  // namespace vorn_service::ci::mcp
