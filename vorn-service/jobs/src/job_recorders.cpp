#include "vorn_service/job_recorders.hpp"

#include <fmt/format.h>

#include "job_retired_stop.hpp"
#include "vorn_service/run_context.hpp"

namespace vorn_service::job_support {

using executors::Outcome;

namespace {

// Candidates read per page of the collection preview.
constexpr std::uint32_t kRetiredPageLimit = 64;

Outcome<void> fixed(const job_api::Reply& reply, std::string_view failure) {
  if (!reply) return std::unexpected(std::string(failure));
  return {};
}

}  // namespace

Async<Outcome<void>> ActorSetupAppTaskSessionRecorder::begin(std::string container) {
  if (!records_) co_return std::unexpected(std::string(kSessionStartFailed));
  auto op = records_->begin_setup_app_task_session(job_id_, std::move(container));
  auto reply = co_await std::move(op);
  co_return fixed(reply, kSessionStartFailed);
}

Async<Outcome<void>> ActorSetupAppTaskSessionRecorder::finish(std::string outcome) {
  if (!records_) co_return std::unexpected(std::string(kSessionFinishFailed));
  auto op = records_->finish_setup_app_task_session(job_id_, std::move(outcome));
  auto reply = co_await std::move(op);
  co_return fixed(reply, kSessionFinishFailed);
}

Async<Outcome<void>> ActorManifestAppTaskSessionRecorder::begin(std::string container) {
  if (!records_) co_return std::unexpected(std::string(kSessionStartFailed));
  auto op = records_->begin_manifest_app_task_session(job_id_, std::move(container));
  auto reply = co_await std::move(op);
  co_return fixed(reply, kSessionStartFailed);
}

Async<Outcome<void>> ActorManifestAppTaskSessionRecorder::finish(std::string outcome) {
  if (!records_) co_return std::unexpected(std::string(kSessionFinishFailed));
  auto op = records_->finish_manifest_app_task_session(job_id_, std::move(outcome));
  auto reply = co_await std::move(op);
  co_return fixed(reply, kSessionFinishFailed);
}

Async<std::vector<std::string>> ActorManifestAppTaskSessionRecorder::stop_retired_generations(std::string workspace,
                                                                                          std::string stack,
                                                                                          std::string in_use) {
  // Resource ids of a stack's containers are "manifest-container:{stack}:{name}";
  // the trailing ":" keeps a stack whose name extends this one apart.
  const std::string prefix = fmt::format("manifest-container:{}:", stack);
  std::vector<diagnostics::SetupGcCandidateDiagnostic> retained;
  std::uint64_t offset = 0;
  for (;;) {
    auto op = registry_.setup_gc_preview(workspace, offset, kRetiredPageLimit);
    auto page = co_await std::move(op);
    if (!page) {
      co_return std::vector<std::string>{
          fmt::format("[manifest-app-task] warning: retired generations of stack {} were not listed: {}", stack,
                      page.error().display())};
    }
    for (auto& candidate : page->page.candidates)
      if (candidate.id.starts_with(prefix) && candidate.name != in_use) retained.push_back(std::move(candidate));
    if (!page->next || *page->next <= offset) break;
    offset = *page->next;
  }

  std::vector<std::string> stopped, failed;
  for (const auto& candidate : retained) {
    registry_api::ManagedObject object{candidate.id, candidate.name, candidate.generation, workspace};
    auto op = stop_retired_container(registry_, std::move(object));
    auto result = co_await std::move(op);
    if (!result) {
      failed.push_back(fmt::format("[manifest-app-task] warning: retired generation {} was not stopped: {}",
                                   candidate.name, result.error()));
    } else if (*result == RetiredStop::Stopped) {
      stopped.push_back(fmt::format("[manifest-app-task] stopped retired generation {}", candidate.name));
    }
  }
  stopped.insert(stopped.end(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
  co_return stopped;
}

}  // namespace vorn_service::job_support
