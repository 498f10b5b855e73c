#pragma once
// A run store seeded for the query and tool benchmarks: finished runs of
// the sample record, the first with a log, the last with a tree of 50 jobs
// of three steps each.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sample_record.hpp"
#include "vorn_service/ci/log_record.hpp"
#include "vorn_service/ci/model.hpp"
#include "vorn_service/ci/run_prune.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::test_records {

// As many finished runs as a daemon keeps: its start prunes the older ones,
// the run with the log among them.
inline constexpr int kStoredRuns = static_cast<int>(store::kKeepFinishedRuns);
inline constexpr int kTreeJobs = 50;
inline constexpr int kTreeSteps = 3;

struct StoredRuns {
  std::string log_run;   // the first run: the one with the log
  std::string tree_run;  // the last run: the one with the tree
};

// Run `n` of the seeded store, finished with success a minute after it began.
inline wire::RunRecord stored_run(int n) {
  wire::RunRecord r = sample_record();
  r.id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  r.created_at = 1700000000.0 + n;
  r.started_at = r.created_at + 1;
  r.finished_at = r.created_at + 60;
  r.act_version = "0.2.89-quor.2";
  r.state = wire::RunState::Done;
  r.conclusion = wire::Conclusion::Success;
  return r;
}

// The 50 jobs of three steps of the last run, all passed.
inline model::RunTree stored_tree() {
  model::Group group;
  group.name = "main";
  for (int j = 0; j < kTreeJobs; ++j) {
    model::Job job;
    job.key = job.job_id = job.name = fmt::format("job-{}", j);
    job.status = model::ItemStatus::Completed;
    job.conclusion = model::ItemConclusion::Success;
    for (int k = 1; k <= kTreeSteps; ++k) {
      job.sections.push_back(test_records::section(std::to_string(k), fmt::format("step {}", k), "main",
                                                   model::ItemStatus::Completed, model::ItemConclusion::Success));
    }
    group.jobs.push_back(std::move(job));
  }
  model::RunTree tree;
  tree.groups.push_back(std::move(group));
  return tree;
}

// Seeds kStoredRuns finished runs under `state`; the first run's log holds
// `log_records` stdout records of job "build", section "main:1", whose texts
// `log_text` gives by sequence number. Nothing when the store cannot be
// written.
inline std::optional<StoredRuns> seed_stored_runs(const std::filesystem::path& state, std::uint64_t log_records,
                                                  const std::function<std::string(std::uint64_t)>& log_text) {
  auto store = store::Store::open(state);
  if (!store) return std::nullopt;
  StoredRuns out;
  for (int n = 1; n <= kStoredRuns; ++n) {
    auto r = stored_run(n);
    if (n == 1) {
      std::string lines;
      for (std::uint64_t seq = 1; seq <= log_records; ++seq)
        lines += model::to_compact(model::LogRecord{seq, "stdout", std::string("build"), std::string("main:1"),
                                                    log_text(seq)}) + "\n";
      r.log_records = log_records;
      if (!store->save_run(r)) return std::nullopt;
      std::ofstream(store->log_path(r.id), std::ios::binary) << lines;
      out.log_run = r.id;
      continue;
    }
    if (n == kStoredRuns) {
      r.tree = stored_tree();
      out.tree_run = r.id;
    }
    if (!store->save_run(r)) return std::nullopt;
  }
  return out;
}

}  // namespace vorn_service::ci::test_records
