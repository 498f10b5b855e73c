#pragma once
// Pruning of finished runs: at most 200 finished runs stay, only the 10
// newest keep their source snapshot, and an optional age limit and size
// budget remove more. The runtime plans under its lock (taking the removed
// runs out of its table at once) and applies the plan on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn_service/ci/run_record_writer.hpp"

namespace vorn_service::ci::store {

inline constexpr std::size_t kKeepFinishedRuns = 200;
inline constexpr std::size_t kKeepSources = 10;

// A finished run as the planner sees it.
struct FinishedRun {
  std::string id;
  double created_at = 0;
};

struct PrunePlan {
  std::vector<std::string> removed;  // newest first: directories to delete
  std::vector<std::string> sources;  // newest first: runs losing `source/`

  // Deletes on disk: each removed run through the writer (so a late save
  // cannot bring it back), then each `source/`; failures are ignored.
  void apply(const RecordWriter& writer) const;
};

// The plan over the finished runs given newest first; `now` in seconds since
// the epoch, `sizes` from `Store::run_bytes` (a run absent from it counts 0).
[[nodiscard]] PrunePlan plan_prune(const std::vector<FinishedRun>& newest_first, double now,
                                   std::optional<std::uint64_t> older_than_secs,
                                   std::optional<std::uint64_t> max_bytes,
                                   const std::map<std::string, std::uint64_t>& sizes);

}  // namespace vorn_service::ci::store
