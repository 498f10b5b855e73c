/*
 * Settles a finished run: closes what is still open in the job tree and derives the conclusion
 * with its reason. `conclude` takes either a planning error or an engine report. Only a normal
 * exit is judged by its jobs; the other ends cancel the open items. Storage and clean-up texts are
 * added last, and a failed clean-up can still change the conclusion.
 */
#include "vorn_service/ci/run_conclusion.hpp"

#include <algorithm>

#include "vorn_service/ci/run_tree_cancel.hpp"

namespace vorn_service::ci::report {
namespace {

using model::ItemConclusion;
using model::ItemStatus;
using wire::Conclusion;

// "a" joined with "b" gives "a; b"; an empty reason just becomes the new text.
void join_reason(std::optional<std::string>& reason, std::string text) {
  reason = reason ? *reason + "; " + text : std::move(text);
}

bool any_job(const model::RunTree& tree, ItemConclusion c) {
  return std::ranges::any_of(tree.groups, [c](const model::Group& g) {
    return std::ranges::any_of(g.jobs, [c](const model::Job& j) { return j.conclusion == c; });
  });
}

// A normal end: queued jobs were skipped, running ones failed; of their open
// sections, those that had produced output failed and the rest were skipped.
void close_after_exit(model::RunTree& tree) {
  for (auto& group : tree.groups) {
    for (auto& job : group.jobs) {
      if (job.status == ItemStatus::Queued) {
        job.status = ItemStatus::Completed;
        job.conclusion = ItemConclusion::Skipped;
      } else if (job.status == ItemStatus::InProgress) {
        job.status = ItemStatus::Completed;
        job.conclusion = ItemConclusion::Failure;
      }
      // Runs for jobs that were already completed too, so no section stays open.
      for (auto& section : job.sections) {
        if (section.status == ItemStatus::Completed) continue;
        section.status = ItemStatus::Completed;
        section.conclusion = section.first_seq ? ItemConclusion::Failure : ItemConclusion::Skipped;
      }
    }
  }
}

}  // namespace

std::pair<Conclusion, std::optional<std::string>> conclude(const EngineOutcome& outcome, model::RunTree& tree,
                                                           const workflow::Declared& declared) {
  // The string alternative is a planning error; there is no engine report to read.
  if (const auto* planning = std::get_if<std::string>(&outcome)) {
    model::cancel_open(tree);
    return {Conclusion::Error, *planning};
  }
  const auto& engine = std::get<EngineReport>(outcome);
  Conclusion conclusion = Conclusion::Error;
  std::optional<std::string> reason;
  bool storage_matters = false;
  if (std::holds_alternative<ExecutionEnd::TimedOut>(engine.end.value)) {
    model::cancel_open(tree);
    conclusion = Conclusion::TimedOut;
    reason = std::string(kTimedOutReason);
  } else if (std::holds_alternative<ExecutionEnd::Cancelled>(engine.end.value)) {
    model::cancel_open(tree);
    conclusion = Conclusion::Cancelled;
  } else if (const auto* failed = std::get_if<ExecutionEnd::Failed>(&engine.end.value)) {
    model::cancel_open(tree);
    conclusion = Conclusion::Error;
    reason = failed->message;
    storage_matters = true;
  } else {
    const auto status = std::get<ExecutionEnd::Exited>(engine.end.value).status;
    // Must come before the checks below: a job still running becomes a failure here, so the run
    // fails even with exit status 0.
    close_after_exit(tree);
    tree.add_skipped_steps(declared.steps);
    tree.mark_remote_only(declared.remote_only);
    // The order decides mixed trees: with status 0, one successful and one unsupported job give
    // `Incomplete`, not `Success`.
    if (any_job(tree, ItemConclusion::Failure) || status != 0) {
      conclusion = Conclusion::Failure;
      storage_matters = true;
    } else if (any_job(tree, ItemConclusion::Unsupported)) {
      conclusion = Conclusion::Incomplete;
      reason = std::string(kUnsupportedReason);
    } else if (any_job(tree, ItemConclusion::Success)) {
      conclusion = Conclusion::Success;
    } else {
      conclusion = Conclusion::Incomplete;
      reason = std::string(kNoJobReason);
    }
  }
  // Timeouts and cancellations get no storage text.
  if (storage_matters && engine.storage_peak) {
    if (auto text = storage::failure_reason(*engine.storage_peak)) join_reason(reason, std::move(*text));
  }
  if (engine.cleanup_error) {
    // `Failure`, `TimedOut` and `Cancelled` stand and only gain the text.
    if (conclusion == Conclusion::Success || conclusion == Conclusion::Incomplete) conclusion = Conclusion::Error;
    join_reason(reason, "engine cleanup failed: " + *engine.cleanup_error);
  }
  return {conclusion, std::move(reason)};
}

}  // namespace vorn_service::ci::report
