#pragma once
// One run's task, from "running" to "done": it localises the workflow, plans
// the engine, runs the plan on an engine with the run's observer, concludes
// the run and writes its final record. The supervisor runs it as a task of
// its own and closes the run when that task itself fails. The CI runtime
// starts one per admitted run; the executor holds a clone of the runtime for
// as long as the run lasts.

#include <atomic>
#include <memory>
#include <string>

#include "runtime_inner.hpp"
#include "vorn_service/ci/lifecycle.hpp"
#include "vorn_service/ci/run_conclusion.hpp"
#include "vorn_service/ci/run_observer.hpp"

namespace vorn_service::ci::runtime {

class RunExecutor {
 public:
  // The run task of `save`'s run, closed as "internal error: the run task
  // failed" when the task fails.
  static Async<void> supervise(CiRuntime self, CiRuntime::Inner* inner, store::Save save,
                               ae::CancellationSource cancel, std::shared_ptr<std::atomic<bool>> interrupted);
  // The run task itself.
  static Async<void> run(CiRuntime self, CiRuntime::Inner* inner, store::Save save, ae::CancellationSource cancel,
                         std::shared_ptr<std::atomic<bool>> interrupted);

 private:
  RunExecutor(CiRuntime runtime, CiRuntime::Inner* inner) : runtime_(std::move(runtime)), inner_(inner) {}

  Async<void> execute(store::Save save, ae::CancellationSource cancel, std::shared_ptr<std::atomic<bool>> interrupted);
  // Localisation, planning under the run's deadline, then the run on an
  // engine: the engine outcome.
  Async<report::EngineOutcome> drive(wire::RunRecord record, observe::RunObserver& observer,
                                     ae::CancellationSource cancel, std::shared_ptr<const std::atomic<bool>> interrupted);
  // Rewrites the run's workflows into its overlay and notes what changed.
  Async<void> localize_checkouts(const wire::RunRecord& record, observe::EngineObserver& observer);
  // Planning, in the order of its steps; the first failure is the text. The
  // spare is taken last, so that no later step can fail with a spare in hand.
  Async<std::expected<lifecycle::EnginePlan, std::string>> plan(wire::RunRecord record, ae::Deadline deadline,
                                                                ae::CancellationToken cancel);

  CiRuntime runtime_;
  CiRuntime::Inner* inner_;  // the runtime's own, kept alive by `runtime_`
};

}  // namespace vorn_service::ci::runtime
