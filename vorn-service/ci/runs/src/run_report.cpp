/*
 * Turns a stored run record into the report a client is given. The run's own fields are copied,
 * the jobs of every group are sorted by conclusion, and the first failure is described with the
 * tail of its section's log. The log file is read only when that failure has a section.
 */
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/run_log.hpp"

// The report reads the tail of the run's log, which only the run store's
// side knows how to read; the rest of the replies sit with the records, where
// the daemon client reads them too.
namespace vorn_service::ci::reply {

RunReport RunReport::build(const wire::RunRecord& r, const std::filesystem::path& log_file,
                           std::optional<std::string_view> ui_origin, std::optional<std::uint64_t> tail) {
  RunReport out;
  out.run = r.id;
  out.state = r.state;
  out.conclusion = r.conclusion;
  out.exit_code = exit_code_of(r.conclusion);
  out.reason = r.reason;
  out.sha = r.sha;
  out.dirty = r.dirty;
  out.workflow = r.workflow;
  out.trigger = r.trigger;
  out.mode = r.mode;
  out.actor = r.actor;
  out.cleanup = r.cleanup;
  for (const auto& g : r.tree.groups) {
    for (const auto& j : g.jobs) {
      // A job without a conclusion enters no tally, so the totals can add up to less than the
      // number of jobs.
      if (!j.conclusion) continue;
      switch (*j.conclusion) {
        case model::ItemConclusion::Success: ++out.jobs.succeeded; break;
        case model::ItemConclusion::Failure: ++out.jobs.failed; break;
        case model::ItemConclusion::Cancelled: ++out.jobs.cancelled; break;
        case model::ItemConclusion::Skipped: out.jobs.skipped.push_back(j.key); break;
        case model::ItemConclusion::Unsupported: out.jobs.unsupported.push_back(j.key); break;
        case model::ItemConclusion::RemoteOnly: out.jobs.remote_only.push_back({j.key, j.reason.value_or("")}); break;
      }
    }
  }
  // Only unsupported jobs make coverage incomplete; skipped and remote-only ones are listed but do
  // not affect it.
  out.coverage_complete = out.jobs.unsupported.empty();
  if (auto failing = r.tree.first_failure()) {
    FailureReport f;
    f.job = failing->job->key;
    f.job_name = failing->job->name;
    // A job can fail without a failing section; the report then names the job and leaves step,
    // exit code and tail unset.
    if (const model::Section* section = failing->section) {
      // A stage `main` with id `2` gives `main:2`, and the same joined key selects the lines of
      // the log tail below.
      f.section = section->stage + ":" + section->id;
      f.step = section->name;
      f.exit_code = section->exit_code;
      f.tail = store::tail_file(log_file.string(), f.job, *f.section, report_tail(tail));
    }
    out.first_failure = std::move(f);
  }
  if (ui_origin) out.ui_url = std::string(*ui_origin) + "/ci/runs/" + r.id;
  out.logs_command = "vorn ci logs " + r.id;
  return out;
}

}  // namespace vorn_service::ci::reply
