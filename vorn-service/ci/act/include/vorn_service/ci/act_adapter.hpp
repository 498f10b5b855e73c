#pragma once
// A repository's act adapter document: its committed contract for running its
// workflows through the local act engine (which workflow files each event
// runs, which cells must be proven on which runners, how the tiers select
// them, the release inputs, and the act release and digests it was written
// for), its strict reader and checks, and the resolution of the document and
// a source identity into the event act would receive and the declared plan of
// such a run. Everything here is a pure computation: nothing is read from
// disk, started or written, and every failure is one fixed text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/matrix_tuple.hpp"

namespace vorn_service::ci::act {

using act_coverage::ActMatrixTuple;

inline constexpr std::size_t kMaxDocumentBytes = 1'048'576;
inline constexpr std::size_t kMaxNesting = 128;  // this deep or deeper is unreadable
inline constexpr std::size_t kMaxSelectors = 4'096;
inline constexpr std::size_t kMaxEventWorkflows = 128;
inline constexpr std::size_t kMaxCells = 4'096;
inline constexpr std::string_view kActVersion = "0.2.89-quor.2";

inline constexpr std::string_view kUnreadable = "invalid or unknown adapter schema fields";
inline constexpr std::string_view kOversized = "adapter exceeds document ceiling";

struct RepositoryIdentity {
  std::string owner;
  std::string name;

  // Owner and name are each 1 to 100 identifier bytes, and neither "." nor "..".
  [[nodiscard]] bool valid() const;
  bool operator==(const RepositoryIdentity&) const = default;
};

struct ActPins {
  std::uint32_t interface_schema = 0;
  std::string act_version;
  std::string act_binary_digest;
  std::string engine_manifest_digest;
  std::string engine_config_digest;
  std::string runner_manifest_digest;
  std::string runner_config_digest;
};

struct ActWorkflows {
  std::vector<std::string> pull_request;
  std::vector<std::string> push;
  std::vector<std::string> release;
};

enum class ActProofScope : std::uint8_t { LocalLinux = 0, GithubOnly = 1 };

struct ActRequiredCell {
  std::string id;
  std::string workflow;
  std::string job;
  std::string runner;
  ActProofScope proof_scope = ActProofScope::LocalLinux;
  std::optional<ActMatrixTuple> matrix;
};

struct ActTiers {
  std::vector<std::string> minimal;
  std::vector<std::string> test;
  std::vector<std::string> full;
};

struct ActPinnedVersion {
  std::string name;
  std::string value;
};

struct ActReleaseInputs {
  std::string candidate_sha;
  std::string full_mode;
  std::string full_mode_value;
  std::optional<ActPinnedVersion> version;
};

struct ActAdapterV1 {
  std::uint32_t schema_version = 0;
  RepositoryIdentity repository;
  std::string default_branch;
  ActPins pins;
  ActWorkflows workflows;
  std::vector<ActRequiredCell> cells;
  ActTiers tiers;
  ActReleaseInputs release_inputs;
  std::vector<std::string> permitted_secrets;

  // Nothing when valid, else the text of the first failing check.
  [[nodiscard]] std::expected<void, std::string> validate() const;
};

// Reads and validates a document: over 1 MiB "adapter exceeds document
// ceiling"; any reading fault "invalid or unknown adapter schema fields";
// else validate()'s text.
[[nodiscard]] std::expected<ActAdapterV1, std::string> parse_act_adapter_json(std::string_view bytes);

// The entries in byte order, or "empty, duplicate or oversized selector list".
// The views refer to the texts of `list`.
[[nodiscard]] std::expected<std::set<std::string_view>, std::string> unique(const std::vector<std::string>& list);

enum class ActEvent : std::uint8_t { PullRequest = 0, Push = 1, Release = 2 };
enum class ActMode : std::uint8_t { Minimal = 0, Test = 1, Full = 2 };

// The exact lower-case words only.
[[nodiscard]] std::optional<ActEvent> parse_event(std::string_view text);
[[nodiscard]] std::optional<ActMode> parse_mode(std::string_view text);

struct ActPullRequestIdentity {
  std::uint64_t number = 0;
  std::string head_sha;
  std::string base_sha;
  RepositoryIdentity head_repository;
  std::string head_ref;
  RepositoryIdentity base_repository;
  std::string base_ref;
  std::string author_login;
};

struct ActSourceContext {
  RepositoryIdentity repository;
  std::string candidate_sha;
  std::optional<std::string> base_sha;
  std::optional<ActPullRequestIdentity> pull_request;
};

struct ActDeclaredPlan {
  std::uint32_t schema_version = 1;
  std::string event_name;
  nlohmann::json event_payload;
  std::vector<std::string> workflows;
  std::vector<ActRequiredCell> required_cells;
  bool declaration_only = true;
  bool graph_matched = false;
  std::vector<std::string> github_only_required;
};

// The event act would receive and the cells such a run must cover, or the
// first refusal: the adapter's own text, then the source identity, then the
// event's rules.
[[nodiscard]] std::expected<ActDeclaredPlan, std::string> resolve_act_event(const ActAdapterV1& adapter,
                                                                            ActEvent event, ActMode mode,
                                                                            const ActSourceContext& source);

// JSON forms (objects keep their keys in byte order).
[[nodiscard]] nlohmann::json to_value(const ActRequiredCell& cell);
[[nodiscard]] nlohmann::json to_value(const ActDeclaredPlan& plan);

}  // namespace vorn_service::ci::act
