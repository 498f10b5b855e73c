// The runtime's side of the spare engine: when a dispatch pass leaves the
// runner idle, config.toml is read afresh and a spare's preparation begins
// (or, with spares off, the spare is discarded). A spare is planned exactly
// as a run's engine, under an identity of its own, so that it serves the
// next run that needs the same engine.

#include "runtime_inner.hpp"
#include "vorn_service/ci/run_plan.hpp"

namespace vorn_service::ci::runtime {
namespace {

// The configuration, read on the blocking pool; its error text, or the
// pool's.
Async<std::expected<config::CiConfig, std::string>> load_config(std::filesystem::path state_dir) {
  auto loading = ae::launch_blocking([dir = std::move(state_dir)] { return config::load(dir); });
  auto loaded = co_await pooled(std::move(loading));
  if (!loaded) co_return std::unexpected(std::move(loaded.error().message));
  co_return std::move(*loaded);
}

// A spare's identity: a new run id and the placeholder binding the ledger
// demands of a spare; its workspace is the daemon's state directory.
RunIdentity spare_identity(std::string run_id, const std::filesystem::path& state_dir) {
  const auto b = vr::ActEngineBinding::spare(std::move(run_id), std::filesystem::absolute(state_dir).string());
  return RunIdentity{b.run_id, b.workspace, b.candidate_sha, b.payload_sha256, b.snapshot_sha256};
}

// The engine the attempt will create, made as a run's planning makes one.
Async<std::expected<spare::SparePlan, std::string>> spare_plan(CiRuntime runtime) {
  auto loading = load_config(runtime.state_dir());
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto specifying = runtime.engine_spec(loaded->engine);
  auto planned = co_await std::move(specifying);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  auto drawing = wire::new_uuid();
  auto id = co_await std::move(drawing);
  if (!id) co_return std::unexpected(std::move(id.error().message));
  auto intent = planned->spec.intent(spare_identity(std::move(*id), runtime.state_dir()), true);
  co_return spare::SparePlan{std::move(intent), std::move(planned->cache), planned->spec.act};
}

// One preparation attempt: the plan, raced against the attempt's
// cancellation, then the keeper's own steps.
Async<void> maybe_prepare_spare(CiRuntime runtime, std::shared_ptr<spare::SpareKeeper> keeper, spare::Fill fill) {
  auto planning = spare_plan(runtime);
  auto raced = ae::cancellable(fill.cancel, std::move(planning));
  auto planned = co_await std::move(raced);
  if (!planned) {
    keeper->abandon(std::move(fill), std::nullopt);  // cancelled first: quietly
    co_return;
  }
  if (!*planned) {
    keeper->abandon(std::move(fill), std::move(planned->error()));
    co_return;
  }
  auto filling = keeper->fill(std::move(fill), std::move(**planned));
  co_await std::move(filling);
}

// The spare decision of one idle dispatch pass.
Async<void> decide_spare(CiRuntime runtime, std::shared_ptr<spare::SpareKeeper> keeper) {
  auto loading = load_config(runtime.state_dir());
  auto loaded = co_await std::move(loading);
  // Unreadable, or spares off: no spare is kept (the run's own reading of
  // the file reports the error).
  if (!loaded || !loaded->engine.spares) {
    keeper->discard();
    co_return;
  }
  if (auto fill = keeper->begin()) ae::spawn(maybe_prepare_spare(runtime, keeper, std::move(*fill))).detach();
}

}  // namespace

void CiRuntime::consider_spare() const {
  // The file is read on the blocking pool, never on the dispatch loop.
  if (inner_->keeper) ae::spawn(decide_spare(*this, inner_->keeper)).detach();
}

Async<void> CiRuntime::maintain() const {
  if (!inner_->keeper) co_return;
  auto retrying = inner_->keeper->retire_unretired();
  co_await std::move(retrying);
}

Async<void> CiRuntime::close_spares() const {
  if (!inner_->keeper) co_return;
  auto closing = inner_->keeper->close();
  co_await std::move(closing);
}

Async<void> CiRuntime::close_engines(ae::Deadline by) const {
  constexpr std::chrono::milliseconds kLookEvery{100};
  std::vector<std::string> in_flight;
  {
    auto guard = lock();
    CiState& s = inner_->queue.state();
    s.closing = true;
    for (auto& [id, slot] : s.runs) {
      if (slot.record.state != wire::RunState::Running || !slot.cancel) continue;
      if (slot.interrupted) slot.interrupted->store(true);
      slot.cancel->cancel();
      in_flight.push_back(id);
    }
  }
  // The spares go meanwhile; each run's own task retires its engine.
  auto spares = ae::spawn(close_spares());
  auto still_running = [&] {
    auto guard = lock();
    std::vector<std::string> out;
    for (const auto& id : in_flight)
      if (auto slot = inner_->queue.state().runs.find(id);
          slot != inner_->queue.state().runs.end() && slot->second.record.state != wire::RunState::Done)
        out.push_back(id);
    return out;
  };
  while (!still_running().empty() && !by.is_elapsed()) {
    auto pause = ae::sleep(kLookEvery);
    co_await std::move(pause);
  }
  // What has not ended is recorded as it stands; its engine record stays
  // open in the ledger, and the next start retires the engine.
  for (auto& id : still_running()) {
    std::function<void(wire::RunRecord&)> change = [](wire::RunRecord& r) {
      r.finish(wire::Conclusion::Error, std::string(kInterruptedReason));
    };
    auto completing = complete(std::move(id), std::move(change));
    co_await std::move(completing);
  }
  (void)co_await spares.join();
}

}  // namespace vorn_service::ci::runtime
