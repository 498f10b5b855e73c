/*
 * Decides which finished runs to drop and which to strip of their source, then carries the
 * decision out through the record writer; planning itself touches no files.
 */
#include "vorn_service/ci/run_prune.hpp"

namespace vorn_service::ci::store {

PrunePlan plan_prune(const std::vector<FinishedRun>& newest_first, double now,
                     std::optional<std::uint64_t> older_than_secs, std::optional<std::uint64_t> max_bytes,
                     const std::map<std::string, std::uint64_t>& sizes) {
  PrunePlan plan;
  std::uint64_t kept_bytes = 0;
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    const auto& run = newest_first[i];
    const auto found = sizes.find(run.id);
    const std::uint64_t size = found == sizes.end() ? 0 : found->second;
    const double age = now - run.created_at;
    // Testing `kept_bytes` first keeps the subtraction from wrapping, and subtracting avoids an
    // overflowing sum. With a budget of 100 and 70 kept, a run of 30 stays and one of 31 goes.
    const bool over_budget = max_bytes && (kept_bytes > *max_bytes || size > *max_bytes - kept_bytes);
    if (i >= kKeepFinishedRuns || (older_than_secs && age > static_cast<double>(*older_than_secs)) || over_budget) {
      plan.removed.push_back(run.id);
      continue;
    }
    // A removed run adds nothing here, so a smaller, older run may still fit after a large one was
    // dropped.
    kept_bytes += size;
    if (i >= kKeepSources) plan.sources.push_back(run.id);
  }
  return plan;
}

void PrunePlan::apply(const RecordWriter& writer) const {
  for (const auto& id : removed) writer.remove_run(id);
  for (const auto& id : sources) writer.store().remove_source(id);
}

}  // namespace vorn_service::ci::store
