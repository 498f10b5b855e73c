/*
 * Keeps at most one engine prepared ahead of need in a slot, hands it to a run that asks, and
 * retires it when it is no longer wanted. begin locks the empty slot and gives it to a Fill, which
 * fill or abandon must end; take waits on the same slot, so it can pick up an engine still being
 * prepared. The slot lock is held across a whole preparation, while lock_ guards the small shared
 * state. close refuses new work, wakes waiting takers and retires what is left; failed retirements
 * wait in a list for retire_unretired.
 */
#include "vorn_service/ci/spare_keeper.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace vorn_service::ci::spare {
namespace {

using lifecycle::Claim;

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The registry handle, or the text of its absence.
Result<registry_api::RegistryActor> actor_of(const std::optional<registry_api::RegistryActor>& registry) {
  if (!registry) return std::unexpected(std::string("registry: the registry is not available"));
  return *registry;
}

// A retirement of the keeper's own, reporting its failure.
Async<void> retire_reporting(std::shared_ptr<SpareKeeper> keeper, Spare spare) {
  const std::string name = spare.intent.engine_name();
  auto retiring = keeper->retire_or_keep(std::move(spare));
  auto retired = co_await std::move(retiring);
  if (!retired) print(fmt::format("vorn ci: spare engine {} not removed: {}\n", name, retired.error()));
}

}  // namespace

SpareKeeper::SpareKeeper(std::optional<registry_api::RegistryActor> registry, lifecycle::Backend backend,
                         Timings timings)
    : registry_(std::move(registry)), backend_(std::move(backend)), timings_(std::move(timings)) {}

void SpareKeeper::want() {
  std::lock_guard guard(lock_);
  state_.wanted = true;
}

std::optional<Fill> SpareKeeper::begin() {
  if (!registry_ || !backend_) return std::nullopt;
  std::lock_guard guard(lock_);
  if (!state_.wanted || state_.closed) return std::nullopt;
  if (state_.last_failure) {
    // Elapsed time is floored to whole seconds: with a backoff of 60 s, 59.9 s counts as 59 and is
    // still refused.
    const auto since = std::chrono::floor<std::chrono::seconds>(timings_.now() - *state_.last_failure);
    if (since < timings_.backoff) return std::nullopt;
  }
  // Tried without waiting: fill and take lock lock_ while they hold the slot, so waiting for the
  // slot here, under lock_, could deadlock. A busy or already filled slot means no new attempt.
  auto held = slot_.try_lock_owned();
  if (!held || held->operator*()) return std::nullopt;
  ae::CancellationSource source;
  state_.cancel = source;
  return Fill{std::move(*held), source.token()};
}

// The time recorded here is what starts the backoff that begin checks.
void SpareKeeper::failed(const std::string& error) {
  {
    std::lock_guard guard(lock_);
    state_.status.reset();
    state_.last_failure = timings_.now();
    state_.cancel.reset();
  }
  print(fmt::format("vorn ci: spare engine not prepared: {}\n", error));
}

void SpareKeeper::abandon([[maybe_unused]] Fill fill, std::optional<std::string> error) {
  if (error) {
    failed(*error);
  } else {
    // A quiet end records no failure time, so it starts no backoff.
    std::lock_guard guard(lock_);
    state_.cancel.reset();
  }
  // The slot is released with `fill`.
}

Async<void> SpareKeeper::fill(Fill fill, SparePlan plan) {
  const std::string name = plan.intent.engine_name();
  {
    std::lock_guard guard(lock_);
    state_.status = reply::SpareStatus{name, reply::SpareState::Preparing, std::nullopt};
  }
  auto preparing = prepare_held(std::move(plan), fill.cancel);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    failed(prepared.error());
    co_return;
  }
  // A failed storage query only leaves the used bytes out.
  auto measuring = backend_->storage_usage(prepared->claim.observation.engine_id);
  auto measured = co_await std::move(measuring);
  // Status, spare and cancel handle change under one lock while the slot is still held; a taker
  // gets in only once the slot is released, so it finds the spare complete.
  std::lock_guard guard(lock_);
  state_.status = reply::SpareStatus{name, reply::SpareState::Ready,
                                     measured ? std::optional<std::uint64_t>(measured->used) : std::nullopt};
  *fill.slot = std::move(*prepared);
  state_.cancel.reset();
}

Async<Result<Spare>> SpareKeeper::prepare_held(SparePlan plan, ae::CancellationToken cancel) const {
  auto actor = actor_of(registry_);
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  auto owning = lifecycle::registry_owner(*actor);
  auto owner = co_await std::move(owning);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto clock = std::make_shared<lifecycle::Clock>(plan.intent.created_at);
  std::optional<Claim> claim;
  // claim is passed by reference so that it outlives a failure inside make_spare; if it was set,
  // the cleanup below gets its token.
  auto making = make_spare(plan, *owner, clock, cancel, claim);
  auto made = co_await std::move(making);
  if (made) co_return made;
  // Whether or not the engine came to exist, its record says what to remove.
  const auto outcome = cancel.is_cancelled() ? vr::ActRunOutcome::Cancelled : vr::ActRunOutcome::Failed;
  std::optional<std::string> token = claim ? std::optional<std::string>(claim->token) : std::nullopt;
  auto cleaning = lifecycle::cleanup(*actor, backend_, *owner, plan.intent.run_id, std::move(token), outcome, clock);
  auto cleaned = co_await std::move(cleaning);
  // Both error texts are joined when the removal fails too; otherwise the first error is returned
  // alone.
  if (!cleaned) co_return std::unexpected(fmt::format("{}; its removal failed: {}", made.error(), cleaned.error()));
  co_return made;
}

// Runs the steps in order: cache, engine, claim, check, preparation, second check. An error
// returns at once and removes nothing; prepare_held does the removal.
Async<Result<Spare>> SpareKeeper::make_spare(const SparePlan& plan, std::string registry_id,
                                             std::shared_ptr<lifecycle::Clock> clock, ae::CancellationToken cancel,
                                             std::optional<Claim>& claim) const {
  const registry_api::RegistryActor& actor = *registry_;
  auto ensuring = backend_->ensure_cache(plan.cache);
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  auto creating = backend_->create(actor, plan.intent, registry_id, clock->now());
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto committing = Claim::commit(actor, registry_id, plan.intent, *created, clock->now());
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // Stored before the first check, so that a failure in any later step still leaves the token for
  // the cleanup.
  claim = *committed;
  auto verifying = Claim::verify(actor, *claim);
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected(std::move(verified.error()));

  auto preparing = backend_->prepare_engine(created->engine_id, plan.act);
  auto guarded = ae::cancellable(cancel, std::move(preparing));
  // The cancellation and the time limit cover only this step. The results nest from the outside
  // in: timeout first, then cancellation, then the engine's own error, and they must be unwrapped
  // in that order.
  auto limited = ae::timeout(timings_.prepare, std::move(guarded));
  auto prepared = co_await std::move(limited);
  if (!prepared) co_return std::unexpected(std::string(kPrepareTimedOut));
  if (!*prepared) co_return std::unexpected(std::string(kPrepareCancelled));
  if (!**prepared) co_return std::unexpected(std::move((**prepared).error()));

  // The claim is checked again because it may have changed while the preparation ran; a spare is
  // returned only if it still holds.
  auto checking = Claim::verify(actor, *claim);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return Spare{plan.intent, *claim};
}

bool SpareKeeper::closed() const {
  std::lock_guard guard(lock_);
  return state_.closed;
}

// Waits for the slot, and so for a preparation in progress, then empties it and gives the spare to
// the caller. Nothing comes back if the keeper is closed, the wait is cut short, or the slot is
// empty.
Async<std::optional<Spare>> SpareKeeper::take(ae::Deadline deadline, ae::CancellationToken cancel) {
  if (closed()) co_return std::nullopt;
  // The earlier limit wins: with a deadline 10 s away and a take_wait of 2 s, the wait ends after
  // 2 s.
  const auto until = std::min(deadline, ae::Deadline::after(timings_.take_wait));
  auto locking = slot_.lock();
  auto unless_closing = ae::cancellable(closing_.token(), std::move(locking));
  auto unless_cancelled = ae::cancellable(std::move(cancel), std::move(unless_closing));
  auto limited = ae::timeout_at(until, std::move(unless_cancelled));
  auto locked = co_await std::move(limited);
  if (!locked || !*locked || !**locked) co_return std::nullopt;
  SlotGuard slot = std::move(***locked);
  std::optional<Spare> spare = std::move(*slot);
  // A moved-from optional still counts as holding a value; without the reset, begin would find the
  // slot full and start no new spare.
  slot->reset();
  std::lock_guard guard(lock_);
  state_.status.reset();
  co_return spare;
}

void SpareKeeper::keep(ae::Task<void> task) {
  std::lock_guard guard(lock_);
  // Moved one by one: assigning over a task handle would abort its task.
  std::vector<ae::Task<void>> running;
  for (auto& t : state_.tasks)
    if (!t.is_finished()) running.push_back(std::move(t));
  running.push_back(std::move(task));
  state_.tasks = std::move(running);
}

void SpareKeeper::retire_in_background(Spare spare) {
  keep(ae::spawn(retire_reporting(shared_from_this(), std::move(spare))));
}

std::optional<reply::SpareStatus> SpareKeeper::status() const {
  std::lock_guard guard(lock_);
  return state_.status;
}

void SpareKeeper::discard() {
  {
    std::lock_guard guard(lock_);
    if (!state_.status) return;
  }
  auto self = std::make_shared<std::uint64_t>(0);
  auto task = ae::spawn(shared_from_this()->retire_all_but(self));
  *self = task.id();
  keep(std::move(task));
}

Async<void> SpareKeeper::retire_all() { return retire_all_but(nullptr); }

Async<void> SpareKeeper::retire_all_but(std::shared_ptr<std::uint64_t> self) {
  auto keeper = shared_from_this();  // alive until the last step
  {
    std::lock_guard guard(lock_);
    if (state_.cancel) state_.cancel->cancel();
    state_.cancel.reset();
  }
  // An attempt in progress ends soon once cancelled, and releases the slot.
  auto locking = slot_.lock();
  std::optional<Spare> spare;
  {
    SlotGuard slot = co_await std::move(locking);
    spare = std::move(*slot);
    slot->reset();
  }
  {
    std::lock_guard guard(lock_);
    state_.status.reset();
  }
  // The slot is free again by now, so a slow removal does not block begin or take.
  if (spare) {
    const std::string name = spare->intent.engine_name();
    auto retiring = retire_or_keep(std::move(*spare));
    auto retired = co_await std::move(retiring);
    if (!retired) print(fmt::format("vorn ci: spare engine {} not removed: {}\n", name, retired.error()));
  }
  std::vector<ae::Task<void>> others;
  {
    std::lock_guard guard(lock_);
    // The task running this stays registered: waiting for itself would
    // never end, and dropping its own handle would abort it.
    std::vector<ae::Task<void>> mine;
    for (auto& task : state_.tasks) (self && task.id() == *self ? mine : others).push_back(std::move(task));
    state_.tasks = std::move(mine);
  }
  // Joined without holding lock_, because a retirement task needs that lock to record a failure.
  for (auto& task : others) {
    auto joining = task.join();
    (void)co_await std::move(joining);
  }
}

Async<void> SpareKeeper::close() {
  {
    std::lock_guard guard(lock_);
    // Set before the wakeup below, so that a later begin or take is refused, while takers already
    // waiting are released by closing_.
    state_.closed = true;
  }
  closing_.cancel();
  auto retiring = retire_all();
  // The limit covers the whole retirement, so that a stuck removal does not hold up the shutdown.
  auto limited = ae::timeout(timings_.shutdown, std::move(retiring));
  (void)co_await std::move(limited);
}

Async<Result<void>> SpareKeeper::retire(Spare spare) const {
  auto actor = actor_of(registry_);
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  auto retiring = lifecycle::retire_spare(*actor, backend_, std::move(spare));
  co_return co_await std::move(retiring);
}

Async<Result<void>> SpareKeeper::retire_or_keep(Spare spare) {
  auto keeper = shared_from_this();  // alive until the last step
  // retire consumes the spare, so a copy is held for the retry list in case it fails.
  Spare kept = spare;
  auto retiring = retire(std::move(spare));
  auto retired = co_await std::move(retiring);
  if (!retired) {
    std::lock_guard guard(lock_);
    state_.unretired.push_back(std::move(kept));
  }
  co_return retired;
}

Async<void> SpareKeeper::retire_unretired() {
  auto keeper = shared_from_this();  // alive until the last step
  std::vector<Spare> waiting;
  {
    std::lock_guard guard(lock_);
    // The list is emptied first and failed spares go back into it, so each one is tried once per
    // call.
    waiting.swap(state_.unretired);
  }
  for (auto& spare : waiting) {
    const std::string name = spare.intent.engine_name();
    auto retiring = retire_or_keep(std::move(spare));
    auto retired = co_await std::move(retiring);
    if (!retired) print(fmt::format("vorn ci: spare engine {} still not removed: {}\n", name, retired.error()));
  }
}

// Spares that retire_unretired is working on at the moment are not counted.
std::size_t SpareKeeper::unretired() const {
  std::lock_guard guard(lock_);
  return state_.unretired.size();
}

}  // namespace vorn_service::ci::spare
