#pragma once
// The records of the CI service: its error, run identifiers, the state and
// conclusion of a run, and the persisted run record (`run.json`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/model.hpp"
#include "vorn_service/ci/params.hpp"
#include "vorn_service/ci/provider.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::ci::wire {

// ---- errors and identifiers ----

inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kInternal = "internal";

// The start of the refusal that stands for an answer too large for one
// daemon reply; the rest names its size and the bound.
inline constexpr std::string_view kReplyTooLarge = "the answer is too large for one daemon reply";
// The largest CI answer text one daemon reply carries: the frame's bound
// less a margin for the frame's header and the reply's other fields.
[[nodiscard]] std::size_t max_reply_text_bytes();

// The one error of every CI operation. `code` is one of the four codes above.
struct [[nodiscard]] CiError {
  std::string_view code;
  std::string message;

  [[nodiscard]] static CiError refused(std::string message) { return CiError{kRefused, std::move(message)}; }
  [[nodiscard]] static CiError invalid_request(std::string message) { return CiError{kInvalidRequest, std::move(message)}; }
  [[nodiscard]] static CiError not_found(std::string message) { return CiError{kNotFound, std::move(message)}; }
  [[nodiscard]] static CiError internal(std::string message) { return CiError{kInternal, std::move(message)}; }

  // The service-wide error of the CI kind, code copied and message kept.
  [[nodiscard]] vorn_service::Error into_error() && { return vorn_service::Error::ci(std::string(code), std::move(message)); }
  bool operator==(const CiError&) const = default;
};

// How each new identifier reads the platform's secure random source.
inline constexpr std::size_t kUuidRandomConcurrency = 1;
inline constexpr std::chrono::seconds kUuidRandomTimeout{3};

// A fresh version-4 UUID text from 16 secure random bytes; every failure of the
// random source is "internal" "randomness unavailable".
[[nodiscard]] hosket_api::async_engine::Async<std::expected<std::string, CiError>> new_uuid();
// Five groups of 8, 4, 4, 4 and 12 lowercase hexadecimal digits.
[[nodiscard]] bool valid_uuid(std::string_view text);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// ---- run state and conclusion ----

enum class RunState : std::uint8_t { Queued, Running, Done };
enum class Conclusion : std::uint8_t { Success, Failure, Cancelled, TimedOut, Incomplete, Refused, Error };

inline constexpr std::string_view kRunStateWords[] = {"queued", "running", "done"};
inline constexpr std::string_view kConclusionWords[] = {"success",    "failure", "cancelled", "timed_out",
                                                        "incomplete", "refused", "error"};

[[nodiscard]] std::string_view to_word(RunState s);
[[nodiscard]] std::string_view to_word(Conclusion c);
// "unknown state \"x\" (expected queued, running, done)".
[[nodiscard]] std::expected<RunState, std::string> parse_run_state(std::string_view text);
[[nodiscard]] json::Read<RunState> read_run_state(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<Conclusion> read_conclusion(const json::Value& v, json::Source src);

// ---- the run record ----

inline constexpr std::uint32_t kSchemaVersion = 1;
// Time limits of a new run: the default, and the cap of a submitted limit.
inline constexpr std::uint64_t kDefaultTimeoutSecs = 7200;
inline constexpr std::uint64_t kMaxTimeoutSecs = 43200;
// The repository name that makes the cache namespace use the workspace.
inline constexpr std::string_view kLocalRepository = "local/repository";
inline constexpr std::size_t kCacheNamespaceLength = 16;

struct SubmitRequest;

// The scheduler's coalescing key: the parts of a record that make two
// submissions the same run.
struct RunKey {
  std::string sha;
  std::optional<std::string> dirty;
  std::string workflow;
  std::optional<std::string> job;
  std::string trigger;
  std::string mode;
  std::string provider;
  std::string engine;
  std::string payload_sha256;
  std::uint64_t timeout_secs = 0;
  std::vector<std::string> secrets;
  params::RunParams params;
  auto operator<=>(const RunKey&) const = default;
  bool operator==(const RunKey&) const = default;
};

// Seconds since the Unix epoch as a double; 0 for a clock before it.
[[nodiscard]] double now_secs();

struct RunRecord {
  std::uint32_t schema_version = kSchemaVersion;
  std::string id;
  provider::Provider provider = provider::Provider::GitHub;
  std::string engine;
  std::string workspace;
  std::string repository;
  std::string sha;
  std::optional<std::string> branch;
  std::optional<std::string> dirty;
  std::optional<std::string> commit;
  std::string tree_digest;
  std::string workflow;
  std::optional<std::string> job;
  provider::Trigger trigger = provider::Trigger::Push;
  provider::Mode mode = provider::Mode::Minimal;
  std::string actor;
  std::string event;
  std::string payload_sha256;
  RunState state = RunState::Queued;
  std::optional<Conclusion> conclusion;
  std::optional<std::string> reason;
  double created_at = 0;
  std::optional<double> started_at;
  std::optional<double> finished_at;
  std::optional<std::int32_t> act_exit_code;
  std::optional<std::string> cleanup;
  std::optional<std::string> engine_id;
  std::string act_version;
  std::string runner_image;
  std::uint32_t submitters = 1;
  std::optional<std::string> retry_of;
  std::uint64_t timeout_secs = 0;
  std::vector<std::string> secrets;
  std::uint64_t log_records = 0;
  model::RunTree tree;
  params::RunParams params;

  bool operator==(const RunRecord&) const = default;

  // The record of a new queued run from a validated submission. The act
  // release and the runner image reference come from the engine's pins.
  [[nodiscard]] static RunRecord queued(std::string id, const SubmitRequest& submission, std::string event,
                                        std::string_view payload, std::string act_version, std::string runner_image);
  // A new queued run repeating this one, optionally with another job.
  [[nodiscard]] RunRecord retry(std::string new_id, std::optional<std::string> job) const;
  // Concludes the run and closes every open job and section as cancelled.
  void finish(Conclusion conclusion, std::optional<std::string> reason);
  [[nodiscard]] RunKey key() const;
  // 16 hexadecimal digits shared by the runs of one repository.
  [[nodiscard]] std::string cache_namespace() const;
};

// The record's keys in declared order.
inline constexpr std::size_t kRunRecordFieldCount = 36;
[[nodiscard]] std::span<const std::string_view> run_record_keys();

// The record's entries, in declared order, into an object the caller opened.
void write_entries(json::Writer& w, const RunRecord& r);
// The record alone as one indented object (`run.json`).
[[nodiscard]] std::string to_indented(const RunRecord& r);
[[nodiscard]] std::string to_compact(const RunRecord& r);
// The record's entries into a generic object (keys then sort by bytes).
void write_into(nlohmann::json& object, const RunRecord& r);

// From a whole object or its array form.
[[nodiscard]] json::Read<RunRecord> read_run_record(const json::Value& v, json::Source src);
// From the entries that an enclosing object collected; other keys are left.
[[nodiscard]] json::Read<RunRecord> read_run_record_members(std::span<const json::Member* const> members);
[[nodiscard]] std::expected<RunRecord, std::string> run_record_from_text(std::string_view text);

}  // namespace vorn_service::ci::wire
