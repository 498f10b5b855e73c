#include "vorn_service/ci/act_engine_watch.hpp"

namespace vorn_service::ci::act_runtime {

namespace ae = hosket_api::async_engine;
namespace reg = act_registry;
namespace vr = vorn_registry;

namespace {

// The budget of one watched retirement: its probes, and the removal's own
// reserve once its container has appeared.
constexpr std::chrono::seconds kWatchRetireBudget{180};
constexpr std::uint32_t kWatchPage = 64;

}  // namespace

Async<WatchPass> watch_pass(reg::Ledger ledger, vorn_engine::DockerEngine docker, std::string registry_id,
                            Manifests manifests, CancellationToken token) {
  WatchPass out;
  std::optional<std::string> cursor;
  std::uint32_t seen = 0;
  while (seen < kWatchMaxRecords && !token.is_cancelled()) {
    auto asking = ledger(reg::RecoveryPage{cursor, kWatchPage});
    auto reply = co_await std::move(asking);
    auto* page = reply ? std::get_if<reg::Page>(&*reply) : nullptr;
    if (!page || !page->page) {
      // The ledger did not answer: nothing is known to be over.
      ++out.watched;
      out.recent = true;
      co_return out;
    }
    for (auto& record : page->page->records) {
      if (record.state != vr::ActEngineState::CleanupRequired || record.engine_id) continue;
      if (++seen > kWatchMaxRecords || token.is_cancelled()) break;
      const double asked = record.updated_at;
      auto retiring = retire_or_stop_engine(kWatchRetireBudget, ledger, docker, registry_id, manifests, std::move(record), token);
      auto retired = co_await std::move(retiring);
      // A record that is neither retired nor over its watch is watched on;
      // one whose retirement failed otherwise is the maintenance pass's.
      if (retired || retired.error().text() != kCreationInFlight) continue;
      ++out.watched;
      if (!(now() - asked >= static_cast<double>(kWatchRecent.count()))) out.recent = true;
    }
    auto next = page->page->next;
    if (!next || (cursor && !(*next > *cursor))) break;
    cursor = std::move(next);
  }
  co_return out;
}

void UnlandedWatch::arm(registry_api::RegistryActor registry, vorn_engine::DockerEngine docker,
                        std::string registry_id, Manifests manifests, CancellationToken shutdown) {
  std::lock_guard guard(lock_);
  armed_ = Armed{std::move(registry), std::move(docker), std::move(registry_id), std::move(manifests),
                 std::move(shutdown)};
  if (wanted_ && !running_) {
    running_ = true;
    ae::spawn(run(shared_from_this(), *armed_)).detach();
  }
}

void UnlandedWatch::nudge() {
  std::lock_guard guard(lock_);
  wanted_ = true;
  if (running_ || !armed_) return;
  running_ = true;
  // The task holds the watch and copies of what it needs; the daemon's
  // shutdown token ends it.
  ae::spawn(run(shared_from_this(), *armed_)).detach();
}

bool UnlandedWatch::finish_if_idle() {
  std::lock_guard guard(lock_);
  if (wanted_) return false;
  running_ = false;
  return true;
}

Async<void> UnlandedWatch::run(std::shared_ptr<UnlandedWatch> self, Armed armed) {
  std::chrono::seconds interval = kWatchEvery;
  for (;;) {
    // The wait, in steps that a nudge cuts short.
    for (std::chrono::seconds waited{0}; waited < interval; waited += kWatchEvery) {
      auto pausing = ae::timeout(kWatchEvery, armed.shutdown.cancelled());
      if (co_await std::move(pausing)) {
        std::lock_guard guard(self->lock_);
        self->running_ = false;
        co_return;
      }
      std::lock_guard guard(self->lock_);
      if (self->wanted_) break;
    }
    {
      std::lock_guard guard(self->lock_);
      self->wanted_ = false;
    }
    auto passing = watch_pass(armed.registry, armed.docker, armed.registry_id, armed.manifests, armed.shutdown);
    const WatchPass pass = co_await std::move(passing);
    if (pass.watched == 0 && self->finish_if_idle()) co_return;
    interval = pass.recent || pass.watched == 0 ? kWatchEvery : kWatchLater;
  }
}

}  // namespace vorn_service::ci::act_runtime
