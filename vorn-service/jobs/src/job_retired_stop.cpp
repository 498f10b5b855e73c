/*
 * Stops one retired container through a chain of checks, where a failed check ends the coroutine
 * with its error text. The registry is asked first whether the object is still a candidate; then
 * the container is inspected twice, stopped, inspected a third time and confirmed to the registry.
 * The confirmation comes last so that the registry is not told of a stop that did not take effect.
 */
#include "job_retired_stop.hpp"

#include "vorn_engine/reinspect.hpp"

namespace vorn_service::job_support {

namespace ae = hosket_api::async_engine;
using vorn_engine::GcContainerState;

ae::Async<std::expected<RetiredStop, std::string>> stop_retired_container(registry_api::RegistryActor registry,
                                                                          registry_api::ManagedObject object,
                                                                          vorn_engine::DockerEngine engine) {
  using Out = std::expected<RetiredStop, std::string>;
  auto still_op = registry.setup_gc_candidate(object);
  auto still = co_await std::move(still_op);
  if (!still) co_return Out(std::unexpected(still.error().display()));
  if (!*still) co_return Out(std::unexpected(std::string("setup retired stop preview is stale or protected")));

  const vorn_engine::GcCandidate candidate{object.id, object.name, object.generation};
  auto first_op = vorn_engine::inspect_setup_gc_container(engine, candidate);
  auto first = co_await std::move(first_op);
  if (!first) co_return Out(std::unexpected(std::string(first.error().text)));
  // Not running at the first look is a normal result: no stop is issued and the registry gets no
  // confirmation.
  if (*first != GcContainerState::Running) co_return Out(RetiredStop::NotRunning);

  // Look once more immediately before acting.
  auto again_op = vorn_engine::inspect_setup_gc_container(engine, candidate);
  auto again = co_await std::move(again_op);
  if (!again) co_return Out(std::unexpected(std::string(again.error().text)));
  // Here the same state is an error, since the first look saw the container running and something
  // changed it in between.
  if (*again != GcContainerState::Running)
    co_return Out(std::unexpected(std::string("setup retired stop candidate changed")));

  // The name was proven to be the candidate's own container; "--" keeps it
  // from ever being read as an option.
  auto stop_engine = engine.with_args({"container", "stop", "--time", kRetiredStopGraceSeconds, "--", object.name});
  // The one second of grace fits inside the five second deadline, which leaves Docker time to kill
  // a container that ignores the stop signal.
  auto stop_op = stop_engine.capture_async(vorn_engine::CommandLimits{
      kRetiredStopMaxBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kRetiredStopDeadline)});
  auto stopped = co_await std::move(stop_op);
  if (!stopped || stopped->status != 0) co_return Out(std::unexpected(std::string("setup retired stop failed")));

  auto after_op = vorn_engine::inspect_setup_gc_container(engine, candidate);
  auto after = co_await std::move(after_op);
  if (!after) co_return Out(std::unexpected(std::string(after.error().text)));
  // Exit status zero alone is not taken as proof of the stop.
  if (*after == GcContainerState::Running)
    co_return Out(std::unexpected(std::string("setup retired stop did not stop candidate")));

  auto confirm_op = registry.confirm_setup_retired_stopped(std::move(object));
  auto confirmed = co_await std::move(confirm_op);
  if (!confirmed) co_return Out(std::unexpected(confirmed.error().display()));
  if (!*confirmed) co_return Out(std::unexpected(std::string("setup retired stop registry became stale")));
  co_return Out(RetiredStop::Stopped);
}

}  // namespace vorn_service::job_support
