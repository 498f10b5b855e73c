#pragma once
// The parser of act's JSON log lines: each line of act's standard output
// becomes at most one log record, and the run tree follows the jobs, matrix
// legs and steps that the lines report.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/act_line.hpp"
#include "vorn_service/ci/log_record.hpp"
#include "vorn_service/ci/model.hpp"

namespace vorn_service::ci::model {

namespace legs {

// The name without act's leg number: "build-2" gives "build"; only a last
// "-" followed by digits alone is cut ("a-1-b" and "build-" stay).
[[nodiscard]] std::string_view strip_leg_number(std::string_view name);
// A string as its text, any other value as its compact JSON text.
[[nodiscard]] std::string display(const nlohmann::json& value);
// The part of a job key before its first "/"; none without one.
[[nodiscard]] std::optional<std::string_view> namespace_of(std::string_view key);

}  // namespace legs

// Most jobs and most sections of one job that a parser adds to its tree. A
// line that would add more is counted as malformed and becomes a record
// without job or section, so hostile output cannot grow the tree without end.
inline constexpr std::size_t kMaxParsedJobs = 5000;
inline constexpr std::size_t kMaxParsedSections = 5000;

class ActParser {
 public:
  explicit ActParser(RunTree tree = {}) : tree_(std::move(tree)) {}

  // One line of act's standard output (already masked), to carry `seq`.
  // Never fails; none when the line was only the end-of-step marker.
  [[nodiscard]] std::optional<LogRecord> feed(std::uint64_t seq, std::string_view line);
  // The same into `out`, whose strings keep their room from line to line;
  // false when the line gives no record (`out` is then left as it was).
  // `line` must not lie in `out`.
  bool feed_into(std::uint64_t seq, std::string_view line, LogRecord& out);

  [[nodiscard]] const RunTree& tree() const { return tree_; }
  // Replaces the whole tree (the declared tree when act's job list arrives).
  void replace_tree(RunTree tree);
  [[nodiscard]] RunTree take_tree();

 private:
  struct Place {
    std::size_t group = 0;
    std::size_t job = 0;
  };
  // Keys of the indexes, looked up by view.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using Index = std::unordered_map<std::string, T, KeyHash, std::equal_to<>>;

  // The jobs and sections are looked up through an index of the tree, so a
  // run that names thousands of legs stays linear; an entry is checked
  // against the tree before use and the index is rebuilt when it is stale.
  // Consecutive lines mostly name the job and section of the line before,
  // which is tried first; that memory is dropped whenever a job is added or
  // the tree replaced, the only times a job or its sections may move.
  Job* find_job(std::string_view key);
  Section* find_section(Job& job, std::string_view stage, std::string_view id);
  Job* add_job(Job job, std::string_view line_job_id);
  void rebuild_jobs();
  void forget_last() {
    last_job_ = nullptr;
    last_section_job_ = nullptr;
  }

  RunTree tree_;
  std::size_t jobs_ = 0;
  bool jobs_stale_ = true;
  Index<Place> job_index_;
  // Per job key: (stage, id) joined by a NUL byte, to the section's index.
  Index<Index<std::size_t>> section_index_;
  Job* last_job_ = nullptr;
  Job* last_section_job_ = nullptr;
  std::size_t last_section_ = 0;

  act_line::Reader reader_;
  // Texts made for one line, kept for their room.
  std::string leg_, text_, step_, shown_, section_key_;
};

}  // namespace vorn_service::ci::model
