#pragma once
// The spare engine keeper. Creating and preparing an engine takes long
// next to many workflow runs, so while the runtime is idle the keeper holds
// at most one engine created and prepared ahead of time, and hands it to the
// next run whose engine it matches. It owns whether a spare is wanted, the
// one attempt at preparing it, the prepared spare, its status for the runner
// report, and the retirement of spares no longer wanted, in the background
// and at shutdown.
//
// Locks: the keeper state's lock is a plain lock held only for short
// updates, never across a wait; it may be taken while the runtime lock is
// held, never the other way round. The slot is an asynchronous lock that an
// attempt holds for its whole preparation (minutes): `begin` only tries it,
// so the dispatch loop never waits, while a run's `take` and `retire_all`
// wait for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/lifecycle.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/run_plan.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::spare {

namespace ae = hosket_api::async_engine;
namespace vr = vorn_registry;
template <class T>
using Async = ae::Async<T>;
using lifecycle::Result;
using lifecycle::Spare;

// The keeper's timings; the defaults are the product's, and only tests
// choose others.
struct Timings {
  // No new attempt for this long (in whole seconds) after one failed.
  std::chrono::seconds backoff{60};
  // Preparing a created spare's engine.
  std::chrono::seconds prepare{1800};
  // Retiring the spare at the daemon's shutdown.
  std::chrono::seconds shutdown{20};
  // How long a run waits for the slot before it plans without the spare,
  // so a preparation in progress never eats into the run's time limit.
  std::chrono::seconds take_wait{5};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The engine one attempt creates: its intent (spare flag set, the spare
// placeholder binding), the cache volume it mounts and the act release
// installed into it.
struct SparePlan {
  vr::ActEngineIntent intent;
  engine::CacheVolume cache;
  std::optional<engine::ActRelease> act;
};

using Slot = ae::mutex::Mutex<std::optional<Spare>>;
using SlotGuard = ae::mutex::OwnedMutexGuard<std::optional<Spare>>;

// The permission to prepare one spare: the slot, held, and the attempt's
// cancellation.
struct Fill {
  SlotGuard slot;
  ae::CancellationToken cancel;
};

inline constexpr std::string_view kPrepareTimedOut = "preparing the spare timed out";
inline constexpr std::string_view kPrepareCancelled = "preparing the spare was cancelled";

class SpareKeeper final : public runtime::SpareSource, public std::enable_shared_from_this<SpareKeeper> {
 public:
  // Nothing wanted, nothing held. Without a registry or a backend there is
  // no engine to make, and no attempt ever begins.
  SpareKeeper(std::optional<registry_api::RegistryActor> registry, lifecycle::Backend backend, Timings timings = {});

  // A spare is wanted from now on; nothing sets it back, so a daemon makes
  // no spare before its first submission.
  void want();
  // The permission for one attempt, or nothing: when no spare is wanted,
  // the keeper is closed, the last attempt failed less than the back-off
  // ago, the slot is held by someone else or already holds a spare.
  [[nodiscard]] std::optional<Fill> begin();
  // The attempt's steps once its planning gave the plan: the status shows
  // it preparing; the engine is created, claimed and prepared; a failure
  // removes the engine, prints "vorn ci: spare engine not prepared: ..." and
  // starts the back-off. The slot is released at the end.
  Async<void> fill(Fill fill, SparePlan plan);
  // The end of an attempt whose planning gave no plan: quietly when it was
  // cancelled (no error), otherwise printed like a failed preparation.
  void abandon(Fill fill, std::optional<std::string> error);

  [[nodiscard]] bool closed() const override;
  // The prepared spare, taken out of the slot: nothing when closed, when
  // the slot is empty, or when the slot is not free before the deadline,
  // the keeper's own bounded wait, `cancel` or the keeper's closing.
  Async<std::optional<Spare>> take(ae::Deadline deadline, ae::CancellationToken cancel) override;
  // Retires the spare in a task of its own, printing a failure.
  void retire_in_background(Spare spare) override;

  // The runner report's `spare`: none, "preparing" or "ready".
  [[nodiscard]] std::optional<reply::SpareStatus> status() const;
  // With a spare preparing or ready, retires it in the background (as
  // `retire_all`); without one, nothing happens and no task starts.
  void discard();
  // Cancels an attempt in progress, retires the spare and waits for every
  // background retirement.
  Async<void> retire_all();
  // At the daemon's shutdown: no attempt begins any more, and `retire_all`
  // runs within the shutdown time; what it could not remove in that time
  // is left to the next start's recovery.
  Async<void> close();
  // The spare's engine removed as a run's engine is.
  Async<Result<void>> retire(Spare spare) const;
  // Tries again to retire every spare whose retirement by the keeper failed
  // (a registry that could not write, a full disk): each stays recorded
  // active until then. Run at each maintenance pass; a failure again keeps
  // the spare for the next pass (and the next start's recovery).
  Async<void> retire_unretired();
  // `retire`, keeping the spare for `retire_unretired` when it fails.
  Async<Result<void>> retire_or_keep(Spare spare);
  // How many spares wait for `retire_unretired`.
  [[nodiscard]] std::size_t unretired() const;

 private:
  struct State {
    std::optional<reply::SpareStatus> status;
    std::vector<ae::Task<void>> tasks;  // background retirements not yet awaited
    std::vector<Spare> unretired;        // retirements that failed, tried again later
    std::optional<std::chrono::steady_clock::time_point> last_failure;
    std::optional<ae::CancellationSource> cancel;  // of the attempt in progress
    bool wanted = false;
    bool closed = false;
  };
  // `retire_all` as the task `self` runs it, which waits for every other.
  Async<void> retire_all_but(std::shared_ptr<std::uint64_t> self);
  // Registers a background task after dropping the finished ones.
  void keep(ae::Task<void> task);
  Async<Result<Spare>> prepare_held(SparePlan plan, ae::CancellationToken cancel) const;
  Async<Result<Spare>> make_spare(const SparePlan& plan, std::string registry_id,
                                  std::shared_ptr<lifecycle::Clock> clock, ae::CancellationToken cancel,
                                  std::optional<lifecycle::Claim>& claim) const;
  void failed(const std::string& error);

  std::optional<registry_api::RegistryActor> registry_;
  lifecycle::Backend backend_;
  Timings timings_;
  Slot slot_{std::nullopt};
  ae::CancellationSource closing_;
  mutable std::mutex lock_;
  State state_;
};

}  // namespace vorn_service::ci::spare
