#pragma once
// Every reply of the CI service, in its two text forms: the record form
// (`to_json`, declaration order) and the daemon form (a generic value whose
// objects sort their keys, printed with `json::dump_sorted`), with a reader
// for each record that clients read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/log_record.hpp"
#include "vorn_service/ci/request.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::reply {

// ---- the limits that replies are served under ----

inline constexpr std::uint64_t kDefaultListLimit = 50;
inline constexpr std::uint64_t kMaxListLimit = 500;
inline constexpr std::uint64_t kDefaultLogsLimit = 500;
inline constexpr std::uint64_t kMaxLogsLimit = 5000;
inline constexpr std::uint64_t kDefaultLogsBytes = 49152;
inline constexpr std::uint64_t kMinLogsBytes = 1024;
inline constexpr std::uint64_t kMaxLogsBytes = 262144;
inline constexpr std::uint64_t kDefaultReportTail = 40;
inline constexpr std::uint64_t kMaxReportTail = 500;
// Longest log text one report tail entry keeps.
inline constexpr std::size_t kMaxTailTextBytes = 2048;

[[nodiscard]] std::uint64_t list_limit(std::optional<std::uint64_t> asked);
[[nodiscard]] std::uint64_t logs_limit(std::optional<std::uint64_t> asked);
[[nodiscard]] std::uint64_t logs_max_bytes(std::optional<std::uint64_t> asked);
[[nodiscard]] std::uint64_t report_tail(std::optional<std::uint64_t> asked);

// The exit status that a run's conclusion gives its command-line caller.
[[nodiscard]] std::optional<std::int32_t> exit_code_of(std::optional<wire::Conclusion> c);
// The command line's exit status for a CI error code: 3 for "refused" and
// "invalid_request", 1 for any other code.
[[nodiscard]] int cli_exit_status(std::string_view code);
// The dashboard's HTTP status for a CI error code.
[[nodiscard]] int http_status(std::string_view code);

// ---- records ----

struct ErrorReply {
  std::string code;
  std::string message;
  static ErrorReply of(const wire::CiError& e) { return ErrorReply{std::string(e.code), e.message}; }
  bool operator==(const ErrorReply&) const = default;
};

struct JobCounts {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  bool operator==(const JobCounts&) const = default;
};

[[nodiscard]] JobCounts job_counts(const model::RunTree& tree);

struct RunView {
  wire::RunRecord record;
  JobCounts jobs;
  std::optional<std::int32_t> exit_code;
  // Without `tree`, the view keeps the tree's malformed-line count only.
  [[nodiscard]] static RunView of(wire::RunRecord record, bool tree);
  bool operator==(const RunView&) const = default;
};

struct SubmitReply {
  std::string run;
  bool coalesced = false;
  std::optional<std::uint64_t> queue_position;
  RunView record;
  bool operator==(const SubmitReply&) const = default;
};

enum class WidgetPresence : std::uint8_t { Connected, Absent, Dismissed };
inline constexpr std::string_view kWidgetPresenceWords[] = {"connected", "absent", "dismissed"};
enum class SpareState : std::uint8_t { Preparing, Ready };
inline constexpr std::string_view kSpareStateWords[] = {"preparing", "ready"};

struct SpareStatus {
  std::string engine;
  SpareState state = SpareState::Preparing;
  std::optional<std::uint64_t> storage_used;
  bool operator==(const SpareStatus&) const = default;
};

struct RunnerStatus {
  std::uint64_t limit = 1;
  std::uint64_t running = 0;
  std::uint64_t queued = 0;
  bool drained = false;
  std::string engine;
  std::string act_version;
  WidgetPresence widget = WidgetPresence::Absent;
  std::optional<SpareStatus> spare;
  bool operator==(const RunnerStatus&) const = default;
};

struct CacheUsage {
  std::string volume;
  std::optional<std::uint64_t> bytes;
  bool operator==(const CacheUsage&) const = default;
};

struct RunnersReply {
  RunnerStatus runners;
  std::optional<std::vector<std::string>> pruned_runs;
  std::optional<CacheUsage> cache;
  bool operator==(const RunnersReply&) const = default;
};

struct ListReply {
  std::vector<RunView> runs;
  RunnerStatus runners;
  bool operator==(const ListReply&) const = default;
};

struct CancelReply {
  std::string run;
  bool cancelled = false;
  wire::RunState state = wire::RunState::Queued;
  bool operator==(const CancelReply&) const = default;
};

struct LogsReply {
  std::string run;
  std::vector<model::LogRecord> records;
  std::uint64_t next_seq = 0;
  std::uint64_t total_records = 0;
  bool more = false;
  bool done = false;
  bool operator==(const LogsReply&) const = default;
};

struct UiGrantReply {
  std::string url;
  bool operator==(const UiGrantReply&) const = default;
};

struct WidgetReply {
  WidgetPresence presence = WidgetPresence::Absent;
  bool allowed = false;
  std::vector<wire::WidgetCommand> commands;
  bool operator==(const WidgetReply&) const = default;
};

// What a submission would run; only ever written.
struct Plan {
  std::uint32_t schema_version = 1;
  std::filesystem::path workspace;
  provider::Provider provider = provider::Provider::GitHub;
  std::string engine;
  std::string workflow;
  std::optional<std::string> job;
  provider::Trigger trigger = provider::Trigger::Push;
  provider::Mode mode = provider::Mode::Minimal;
  std::string event;
  nlohmann::json payload;
  std::string repository;
  std::string sha;
  std::optional<std::string> branch;
  bool dirty = false;
  std::string actor;
  params::RunParams params;
};

// A live event of the dashboard's stream; only ever written.
struct RunEvent {
  struct Run {
    std::string run;
    wire::RunState state = wire::RunState::Queued;
    std::optional<wire::Conclusion> conclusion;
    std::uint64_t log_records = 0;
    JobCounts jobs;
    std::string actor;
    std::string workspace;
  };
  struct Resync {
    std::uint64_t skipped = 0;
  };
  std::variant<Run, Resync> value;
};

// ---- the run report ----

struct RemoteOnlyJob {
  std::string job;
  std::string reason;
  bool operator==(const RemoteOnlyJob&) const = default;
};

struct JobOutcomes {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> unsupported;
  std::vector<RemoteOnlyJob> remote_only;
  bool operator==(const JobOutcomes&) const = default;
};

struct FailureReport {
  std::string job;
  std::string job_name;
  std::optional<std::string> section;
  std::optional<std::string> step;
  std::optional<std::int32_t> exit_code;
  std::vector<std::string> tail;
  bool operator==(const FailureReport&) const = default;
};

struct RunReport {
  std::uint32_t schema_version = 1;
  std::string run;
  wire::RunState state = wire::RunState::Queued;
  std::optional<wire::Conclusion> conclusion;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> reason;
  std::string sha;
  std::optional<std::string> dirty;
  std::string workflow;
  provider::Trigger trigger = provider::Trigger::Push;
  provider::Mode mode = provider::Mode::Minimal;
  std::string actor;
  std::optional<std::string> cleanup;
  std::optional<FailureReport> first_failure;
  JobOutcomes jobs;
  bool coverage_complete = true;
  std::optional<std::string> ui_url;
  std::string logs_command;

  // The report of a run from its record and its log file (`log.jsonl`; a
  // missing or unreadable file gives an empty tail). `ui_origin` is the
  // dashboard's origin while it is enabled; `tail` the request's tail count.
  // Defined beside the run log, in the runs library, which reads the tail.
  [[nodiscard]] static RunReport build(const wire::RunRecord& record, const std::filesystem::path& log_file,
                                       std::optional<std::string_view> ui_origin, std::optional<std::uint64_t> tail);
  bool operator==(const RunReport&) const = default;
};

// ---- writers ----

void write(json::Writer& w, const ErrorReply& r);
void write(json::Writer& w, const JobCounts& r);
void write(json::Writer& w, const RunView& r);
void write(json::Writer& w, const SubmitReply& r);
void write(json::Writer& w, const SpareStatus& r);
void write(json::Writer& w, const RunnerStatus& r);
void write(json::Writer& w, const CacheUsage& r);
void write(json::Writer& w, const RunnersReply& r);
void write(json::Writer& w, const ListReply& r);
void write(json::Writer& w, const CancelReply& r);
void write(json::Writer& w, const LogsReply& r);
void write(json::Writer& w, const UiGrantReply& r);
void write(json::Writer& w, const WidgetReply& r);
void write(json::Writer& w, const Plan& r);
void write(json::Writer& w, const RunEvent& r);
void write(json::Writer& w, const RemoteOnlyJob& r);
void write(json::Writer& w, const JobOutcomes& r);
void write(json::Writer& w, const FailureReport& r);
void write(json::Writer& w, const RunReport& r);

[[nodiscard]] nlohmann::json to_value(const ErrorReply& r);
[[nodiscard]] nlohmann::json to_value(const JobCounts& r);
[[nodiscard]] nlohmann::json to_value(const RunView& r);
[[nodiscard]] nlohmann::json to_value(const SubmitReply& r);
[[nodiscard]] nlohmann::json to_value(const SpareStatus& r);
[[nodiscard]] nlohmann::json to_value(const RunnerStatus& r);
[[nodiscard]] nlohmann::json to_value(const CacheUsage& r);
[[nodiscard]] nlohmann::json to_value(const RunnersReply& r);
[[nodiscard]] nlohmann::json to_value(const ListReply& r);
[[nodiscard]] nlohmann::json to_value(const CancelReply& r);
[[nodiscard]] nlohmann::json to_value(const LogsReply& r);
[[nodiscard]] nlohmann::json to_value(const UiGrantReply& r);
[[nodiscard]] nlohmann::json to_value(const WidgetReply& r);
[[nodiscard]] nlohmann::json to_value(const RemoteOnlyJob& r);
[[nodiscard]] nlohmann::json to_value(const JobOutcomes& r);
[[nodiscard]] nlohmann::json to_value(const FailureReport& r);
[[nodiscard]] nlohmann::json to_value(const RunReport& r);

// The record text form. Never an empty text: texts that are not UTF-8 are
// written with U+FFFD, and a writer that still produced nothing is the
// "internal" error.
template <class T>
[[nodiscard]] std::expected<std::string, wire::CiError> to_json(const T& record) {
  json::Writer w;
  write(w, record);
  std::string out = w.take();
  if (out.empty()) return std::unexpected(wire::CiError::internal("reply could not be encoded"));
  return out;
}

// The daemon text form of a reply value; never empty.
[[nodiscard]] std::expected<std::string, wire::CiError> daemon_text(const nlohmann::json& value);
// The daemon text form of a log page, written from its records: the same
// bytes as daemon_text(to_value(page)) without building the value.
[[nodiscard]] std::string daemon_text(const LogsReply& page);

// ---- readers ----

[[nodiscard]] json::Read<ErrorReply> read_error_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<JobCounts> read_job_counts(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<RunView> read_run_view(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<SubmitReply> read_submit_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<SpareStatus> read_spare_status(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<RunnerStatus> read_runner_status(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<CacheUsage> read_cache_usage(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<RunnersReply> read_runners_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<ListReply> read_list_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<CancelReply> read_cancel_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<LogsReply> read_logs_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<UiGrantReply> read_ui_grant_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<WidgetReply> read_widget_reply(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<RemoteOnlyJob> read_remote_only_job(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<JobOutcomes> read_job_outcomes(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<FailureReport> read_failure_report(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<RunReport> read_run_report(const json::Value& v, json::Source src);

// Reads one reply text with a record reader.
template <class T>
[[nodiscard]] std::expected<T, std::string> from_text(std::string_view text,
                                                      json::Read<T> (*reader)(const json::Value&, json::Source)) {
  return json::read_text<T>(text, reader);
}

// Reads a log page: the daemon's compact text record by record, any other
// text through `read_logs_reply`, with the same result either way.
[[nodiscard]] std::expected<LogsReply, std::string> logs_reply_from_text(std::string_view text);

}  // namespace vorn_service::ci::reply
