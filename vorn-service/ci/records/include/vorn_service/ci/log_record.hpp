#pragma once
// One numbered line of a CI run's log: a line of act's standard output or
// standard error, or a note of the run service, as `log.jsonl` and the log
// replies carry it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/compact_reader.hpp"
#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::model {

struct LogRecord {
  std::uint64_t seq = 0;
  std::string stream;  // "stdout", "stderr" or "vorn"
  std::optional<std::string> job;
  std::optional<std::string> section;  // "{stage}:{id}"
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

// Compact, members seq, stream, job, section, text; job and section are left
// out when absent. Never spans lines.
void write(json::Writer& w, const LogRecord& r);
[[nodiscard]] std::string to_compact(const LogRecord& r);
// The same bytes as to_compact, appended to `out`.
void append_compact(std::string& out, const LogRecord& r);
[[nodiscard]] nlohmann::json to_value(const LogRecord& r);

[[nodiscard]] json::Read<LogRecord> read_log_record(const json::Value& v, json::Source src);
// Reads one record in the exact form `write` gives into `out` (whose fields
// start empty); false, with `out` and the reader in no useful state, for any
// other text (see CompactReader).
[[nodiscard]] bool read_compact(json::CompactReader& in, LogRecord& out);
[[nodiscard]] std::expected<LogRecord, std::string> log_record_from_text(std::string_view text);
[[nodiscard]] std::expected<LogRecord, std::string> log_record_from_value(const nlohmann::json& value);

}  // namespace vorn_service::ci::model
