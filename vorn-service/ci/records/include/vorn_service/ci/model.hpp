#pragma once
// The run tree of a CI run: its stage groups, the jobs of each stage and the
// sections (step and phase) of each job, with statuses and conclusions, and
// the count of act output lines that could not be read.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::workflow {
struct DeclaredStep;
}

namespace vorn_service::ci::model {

struct DeclaredJob;

enum class ItemStatus : std::uint8_t { Queued, InProgress, Completed };
enum class ItemConclusion : std::uint8_t { Success, Failure, Cancelled, Skipped, Unsupported, RemoteOnly };

inline constexpr std::string_view kItemStatusWords[] = {"queued", "in_progress", "completed"};
inline constexpr std::string_view kItemConclusionWords[] = {"success",     "failure",    "cancelled",
                                                            "skipped",     "unsupported", "remote_only"};

[[nodiscard]] std::string_view to_word(ItemStatus s);
[[nodiscard]] std::string_view to_word(ItemConclusion c);
[[nodiscard]] std::optional<ItemConclusion> item_conclusion_from_word(std::string_view w);

struct Section {
  std::string id;
  std::string name;
  std::string stage;
  ItemStatus status = ItemStatus::Queued;
  std::optional<ItemConclusion> conclusion;
  std::optional<std::uint64_t> first_seq;
  std::optional<std::uint64_t> last_seq;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  bool operator==(const Section&) const = default;
};

struct Job {
  std::string key;
  std::string job_id;
  std::string name;
  // The leg's matrix values as act reports them; never JSON null when present.
  std::optional<nlohmann::json> matrix;
  ItemStatus status = ItemStatus::Queued;
  std::optional<ItemConclusion> conclusion;
  std::optional<std::string> reason;
  std::vector<Section> sections;
  bool operator==(const Job&) const = default;
};

struct Group {
  std::string name;
  std::vector<Job> jobs;
  bool operator==(const Group&) const = default;
};

struct RunTree {
  std::vector<Group> groups;
  std::uint64_t malformed_lines = 0;
  bool operator==(const RunTree&) const = default;

  // The group of this name, created at its place in stage order when the
  // tree has none (existing groups never move).
  Group& group_mut(std::string_view name);
  // The first job in tree order whose key is namespaced ("ns/..."), whose
  // job id is `job_id` and whose namespace is `ns`; none without a namespace.
  [[nodiscard]] const Job* job_for(std::string_view job_id, std::optional<std::string_view> ns) const;

  // The tree of act's job list: one group per stage, one queued placeholder
  // per listed job.
  [[nodiscard]] static RunTree declared(std::vector<DeclaredJob> jobs);
  // Adds every declared step that act never reported, as a skipped section,
  // to the jobs that ran to a result.
  void add_skipped_steps(const std::map<std::string, std::vector<workflow::DeclaredStep>>& steps);
  // Marks the successful jobs that only run on the hosted service.
  void mark_remote_only(const std::map<std::string, std::string>& remote);

  struct Failure {
    const Job* job = nullptr;
    const Section* section = nullptr;  // may be null
  };
  // The first failed job in tree order and its first failed section.
  [[nodiscard]] std::optional<Failure> first_failure() const;
  [[nodiscard]] std::vector<std::string> skipped_jobs() const;
  [[nodiscard]] std::vector<std::string> unsupported_jobs() const;
};

// ---- writers: the record form (declaration order) and the generic value ----

void write(json::Writer& w, const Section& s);
void write(json::Writer& w, const Job& j);
void write(json::Writer& w, const Group& g);
void write(json::Writer& w, const RunTree& t);

[[nodiscard]] std::string to_compact(const RunTree& t);
[[nodiscard]] std::string to_indented(const RunTree& t);

[[nodiscard]] nlohmann::json to_value(const Section& s);
[[nodiscard]] nlohmann::json to_value(const Job& j);
[[nodiscard]] nlohmann::json to_value(const Group& g);
[[nodiscard]] nlohmann::json to_value(const RunTree& t);

// ---- readers ----

[[nodiscard]] json::Read<Section> read_section(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<Job> read_job(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<Group> read_group(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<RunTree> read_tree(const json::Value& v, json::Source src);

// From JSON text: faults end in " at line L column C".
[[nodiscard]] std::expected<RunTree, std::string> tree_from_text(std::string_view text);
// From a collected generic value.
[[nodiscard]] std::expected<RunTree, std::string> tree_from_value(const nlohmann::json& value);

}  // namespace vorn_service::ci::model
