/*
 * Records the start and finish of a job's app task sessions in the job registry, and stops a
 * stack's leftover manifest containers. The begin and finish methods differ only in the registry
 * member they pass to one shared coroutine, which turns a missing registry or a failed reply into
 * a fixed failure text. The cleanup goes to the registry actor directly and reports through
 * returned log lines rather than an error, so its caller always gets text to show.
 */
#include "vorn_service/job_recorders.hpp"

#include <fmt/format.h>

#include "job_retired_stop.hpp"
#include "vorn_service/run_context.hpp"

namespace vorn_service::job_support {

using executors::Outcome;

namespace {

// Candidates read per page of the collection preview.
constexpr std::uint32_t kRetiredPageLimit = 64;

// One of the job registry's session records.
using SessionRecord = Async<job_api::Reply> (job_api::JobRegistry::*)(jobs::JobId, std::string);

// Makes the session record `record` of job `job_id` through `records`;
// `failure` when there is no registry or the record fails.
Async<Outcome<void>> recorded(std::shared_ptr<job_api::JobRegistry> records, SessionRecord record, jobs::JobId job_id,
                              std::string text, std::string_view failure) {
  // The by-value pointer keeps the registry alive across the await. `failure` is only a view, so
  // its text must outlive the operation.
  if (!records) co_return std::unexpected(std::string(failure));
  auto op = ((*records).*record)(job_id, std::move(text));
  auto reply = co_await std::move(op);
  // The reply's own error is dropped here; callers see only the fixed text.
  if (!reply) co_return std::unexpected(std::string(failure));
  co_return Outcome<void>{};
}

}  // namespace

// Not a coroutine itself: the returned operation owns its arguments and does not use this
// recorder.
Async<Outcome<void>> ActorSetupAppTaskSessionRecorder::begin(std::string container) {
  return recorded(records_, &job_api::JobRegistry::begin_setup_app_task_session, job_id_, std::move(container),
                  kSessionStartFailed);
}

Async<Outcome<void>> ActorSetupAppTaskSessionRecorder::finish(std::string outcome) {
  return recorded(records_, &job_api::JobRegistry::finish_setup_app_task_session, job_id_, std::move(outcome),
                  kSessionFinishFailed);
}

Async<Outcome<void>> ActorManifestAppTaskSessionRecorder::begin(std::string container) {
  return recorded(records_, &job_api::JobRegistry::begin_manifest_app_task_session, job_id_, std::move(container),
                  kSessionStartFailed);
}

Async<Outcome<void>> ActorManifestAppTaskSessionRecorder::finish(std::string outcome) {
  return recorded(records_, &job_api::JobRegistry::finish_manifest_app_task_session, job_id_, std::move(outcome),
                  kSessionFinishFailed);
}

// This coroutine reads `registry_` after suspending, so the recorder must stay alive until it
// completes.
Async<std::vector<std::string>> ActorManifestAppTaskSessionRecorder::stop_retired_generations(std::string workspace,
                                                                                          std::string stack,
                                                                                          std::string in_use) {
  // Resource ids of a stack's containers are "manifest-container:{stack}:{name}";
  // the trailing ":" keeps a stack whose name extends this one apart.
  const std::string prefix = fmt::format("manifest-container:{}:", stack);
  // Candidates are gathered in full before the first stop, so the stops made below cannot shift
  // the offsets during paging.
  std::vector<diagnostics::SetupGcCandidateDiagnostic> retained;
  std::uint64_t offset = 0;
  for (;;) {
    auto op = registry_.setup_gc_preview(workspace, offset, kRetiredPageLimit);
    auto page = co_await std::move(op);
    if (!page) {
      // A failure on any page, even a later one, discards what was gathered and stops nothing.
      co_return std::vector<std::string>{
          fmt::format("[manifest-app-task] warning: retired generations of stack {} were not listed: {}", stack,
                      page.error().display())};
    }
    for (auto& candidate : page->page.candidates)
      if (candidate.id.starts_with(prefix) && candidate.name != in_use) retained.push_back(std::move(candidate));
    // The offset must grow: at offset 64, a next of 128 continues, while a next of 64 ends the
    // loop instead of reading the same page forever.
    if (!page->next || *page->next <= offset) break;
    offset = *page->next;
  }

  std::vector<std::string> stopped, failed;
  for (const auto& candidate : retained) {
    registry_api::ManagedObject object{candidate.id, candidate.name, candidate.generation, workspace};
    auto op = stop_retired_container(registry_, std::move(object));
    auto result = co_await std::move(op);
    // One failed stop does not end the loop. A result other than Stopped adds no line.
    if (!result) {
      failed.push_back(fmt::format("[manifest-app-task] warning: retired generation {} was not stopped: {}",
                                   candidate.name, result.error()));
    } else if (*result == RetiredStop::Stopped) {
      stopped.push_back(fmt::format("[manifest-app-task] stopped retired generation {}", candidate.name));
    }
  }
  // Warnings follow all the success lines, whatever order the stops ran in.
  stopped.insert(stopped.end(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
  co_return stopped;
}

}  // namespace vorn_service::job_support
