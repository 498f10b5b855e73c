/*
 * Takes one setup container out of use: the registry confirms the candidate, the engine inspects
 * the container twice, the removal command runs, and only then is the registry finalized. A
 * container found absent skips the removal and is finalized through a helper instead. A step that
 * fails ends the run with an error, so no later step acts on an unconfirmed one.
 */
#include "vorn_service/setup_gc_apply.hpp"

#include <string>
#include <vector>

#include "vorn_engine/reinspect.hpp"

namespace vorn_service::setup_gc {

namespace ae = hosket_api::async_engine;
using vorn_engine::GcContainerState;
using Out = std::expected<dispatch::SetupGcApplied, Error>;

namespace {

Out refuse(std::string_view text) { return std::unexpected(Error::protocol(std::string(text))); }

// Records the container as already gone; false means the candidate changed
// since it was read.
ae::Async<Out> reconcile_missing(registry_api::RegistryActor registry, registry_api::ManagedObject object) {
  auto op = registry.finalize_setup_gc(std::move(object), true);
  auto finalized = co_await std::move(op);
  if (!finalized) co_return std::unexpected(std::move(finalized.error()));
  if (!*finalized) co_return refuse(kBecameStale);
  co_return dispatch::SetupGcApplied{false, true};
}

}  // namespace

ae::Async<Out> apply_setup_gc(registry_api::RegistryActor registry, registry_api::ManagedObject object,
                              vorn_engine::DockerEngine engine) {
  // The object is passed on without a move here, because the candidate, the command and the
  // finalization still read it.
  auto listed_op = registry.setup_gc_candidate(object);
  auto listed = co_await std::move(listed_op);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!*listed) co_return refuse(kStale);

  const vorn_engine::GcCandidate candidate{object.id, object.name, object.generation};
  // Twice: the second look is the one the removal rests on.
  for (int look = 0; look < 2; ++look) {
    auto state_op = vorn_engine::inspect_setup_gc_container(engine, candidate);
    auto state = co_await std::move(state_op);
    if (!state) co_return refuse(state.error().text);
    if (*state == GcContainerState::Running) co_return refuse(kRunning);
    if (*state == GcContainerState::Absent) {
      // Moving the object inside the loop works only because the next statement leaves the
      // coroutine, so no second look reads it.
      auto missing = reconcile_missing(registry, std::move(object));
      co_return co_await std::move(missing);
    }
  }

  // The name was just proven to be the candidate's own container; "--" keeps
  // it from ever being read as an option.
  const std::vector<std::string> args = {"container", "rm", "--", object.name};
  const vorn_engine::DockerEngine remove = engine.with_args(args);
  auto removed_op = remove.capture_async(vorn_engine::CommandLimits{
      kRemoveMaxBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kRemoveDeadline)});
  auto removed = co_await std::move(removed_op);
  // A command that could not run and one that exited nonzero both stop here, before the registry
  // hears of a removal.
  if (!removed || removed->status != 0) co_return refuse(kRemovalFailed);

  auto finalize_op = registry.finalize_setup_gc(std::move(object), false);
  auto finalized = co_await std::move(finalize_op);
  if (!finalized) co_return std::unexpected(std::move(finalized.error()));
  // Unlike the earlier refusals, this one comes after the removal command has succeeded.
  if (!*finalized) co_return refuse(kFinalizeFailed);
  co_return dispatch::SetupGcApplied{true, false};
}

}  // namespace vorn_service::setup_gc
