// The spare keeper against a real registry file served by the registry
// actor. Its rules and timings (one attempt at a time, the back-off after a
// failure, the preparation's time limit, discarding, closing) run on an
// in-process engine backend written from the backend's contract, since no
// real engine can take half an hour to prepare nor a clock jump a minute;
// then a spare is made, taken and retired on the stand-in engine through the
// fake docker program.
#include "vorn_service/ci/spare_keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_test_support.hpp"
#include "vorn_service/ci/run_plan.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
namespace eng = vorn_service::ci::engine;
namespace sp = vorn_service::ci::spare;
namespace lc = vorn_service::ci::lifecycle;
namespace rt = vorn_service::ci::runtime;
using vorn_service::ci::reply::SpareState;
using vorn_service::ci::reply::SpareStatus;
template <class T>
using Async = hae::Async<T>;
using eng::Result;

// Engines that exist only in the ledger: `create` begins and registers the
// engine as the Docker backend does, `retire` authorizes and finalizes its
// removal, and the preparation does what the test says.
class LedgerBackend final : public eng::ActEngineBackend {
 public:
  // Hang is an hour's sleep that ends in success, so a test that uses it relies on the keeper
  // ending the preparation first.
  enum class Prepare { Ok, Fail, Hang };
  // The backend's methods are const, so what they count and what a test switches between calls has
  // to be mutable.
  mutable std::atomic<Prepare> prepare{Prepare::Ok};
  mutable std::atomic<bool> retire_hangs{false};
  mutable std::atomic<bool> retire_fails{false};
  // Counts preparations that reached their end; one that failed or was cut short in its sleep is
  // not in it.
  mutable std::atomic<int> prepared{0};
  // Goes up after both ledger steps of a removal succeeded, so a retirement that hangs or fails
  // leaves it as it was.
  mutable std::atomic<int> retired{0};

  Async<Result<void>> ensure_engine_image() const override { co_return Result<void>{}; }
  // Calls these tests do not need answer with an error instead of an invented success, so code
  // that came to depend on one would meet a failure.
  Async<Result<vorn_service::ci::limits::HostResources>> host_resources() const override {
    co_return std::unexpected(std::string("not used"));
  }
  Async<Result<void>> ensure_cache(eng::CacheVolume) const override { co_return Result<void>{}; }
  // Nothing is started: the observation is worked out from the intent alone. If either ledger step
  // is refused, its error text is returned and nothing already written is undone here.
  Async<Result<vr::ActEngineObservation>> create(vorn_service::registry_api::RegistryActor actor,
                                                 vr::ActEngineIntent intent, std::string,
                                                 double at) const override {
    const auto seen = observation(intent);
    auto beginning = reg::act_registry(actor, reg::BeginEngine{intent});
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::unexpected(begun.error().display());
    // The record has to be begun before it can be registered with what was seen, so this request
    // is made after the first one has succeeded.
    auto registering = reg::act_registry(actor, reg::RegisterEngine{intent.run_id, seen, at});
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(registered.error().display());
    co_return seen;
  }
  // The duration passed in is ignored, so with `retire_hangs` set the wait ends early only if the
  // caller gives up.
  Async<Result<void>> retire(vorn_service::registry_api::RegistryActor actor, std::string, vr::ActEngineRecord record,
                             std::chrono::nanoseconds) const override {
    // Both switches act before the first ledger step, so a hung or failed retirement has
    // authorized nothing and can be tried again from the start.
    if (retire_hangs) {
      auto pause = hae::sleep(1h);
      co_await std::move(pause);
    }
    if (retire_fails) co_return std::unexpected(std::string("registry: database or disk is full"));
    const auto seen = observation(record.intent);
    auto authorizing = reg::act_registry(actor, reg::AuthorizeCleanup{record.intent.run_id, seen});
    auto authorized = co_await std::move(authorizing);
    if (!authorized) co_return std::unexpected(authorized.error().display());
    // The removal is dated one past the record's last update, which keeps the ledger's times
    // moving forward without reading a clock.
    auto finalizing = reg::act_registry(
        actor, reg::FinalizeCleanup{record.intent.run_id, {seen.name, seen.engine_id}, record.updated_at + 1});
    auto finalized = co_await std::move(finalizing);
    if (!finalized) co_return std::unexpected(finalized.error().display());
    ++retired;
    co_return Result<void>{};
  }
  // The ledger's engines are what their intents create.
  Async<Result<vr::ActEngineObservation>> reinspect(vr::ActEngineIntent intent, std::string,
                                                    std::string) const override {
    // The same calculation from the intent as in `create` and `retire`, so the backend keeps no
    // engine state that could drift from the ledger.
    co_return observation(intent);
  }
  Async<Result<std::optional<std::uint64_t>>> cache_bytes(std::string) const override {
    co_return std::unexpected(std::string("not used"));
  }
  Async<Result<void>> remove_cache(std::string) const override { co_return std::unexpected(std::string("not used")); }
  Async<Result<void>> prepare_engine(std::string, std::optional<eng::ActRelease>) const override {
    if (prepare == Prepare::Fail) co_return std::unexpected(std::string("the inner daemon did not answer"));
    if (prepare == Prepare::Hang) {
      auto pause = hae::sleep(1h);
      co_await std::move(pause);
    }
    ++prepared;
    co_return Result<void>{};
  }
  Async<Result<void>> prepare_run(std::string, std::filesystem::path, std::filesystem::path) const override {
    co_return std::unexpected(std::string("not used"));
  }
  Async<Result<std::string>> list(std::string, std::string) const override {
    co_return std::unexpected(std::string("not used"));
  }
  Async<Result<eng::ExecEnd>> execute(std::string, eng::ActInvocation, std::chrono::nanoseconds,
                                      hae::CancellationToken, hae::Sender<eng::EngineLine>) const override {
    co_return std::unexpected(std::string("not used"));
  }
  Async<Result<vorn_service::ci::storage::StorageUsage>> storage_usage(std::string) const override {
    // One GiB used of 64 leaves 63; the used figure is the one the first test expects back in the
    // ready spare's status.
    co_return vorn_service::ci::storage::StorageUsage{64 * kGiB, kGiB, 63 * kGiB};
  }
  Async<Result<void>> save_toolcache(std::string) const override { co_return std::unexpected(std::string("not used")); }
};

// A spare's intent: its own run id and the placeholder binding.
vr::ActEngineIntent spare_intent(unsigned n) {
  // The number selects the run id, which is how `ledger(n)` later finds the record of the spare
  // made with the same n.
  auto i = intent(kMemoryLimits, n);
  // The binding is computed from the run id and workspace, so the intent must exist first; its
  // three values then replace those of an ordinary run.
  const auto binding = vr::ActEngineBinding::spare(i.run_id, i.workspace);
  i.candidate_sha = binding.candidate_sha;
  i.payload_sha256 = binding.payload_sha256;
  i.snapshot_sha256 = binding.snapshot_sha256;
  i.spare = true;
  return i;
}

sp::SparePlan plan_of(vr::ActEngineIntent intent) {
  auto cache = eng::CacheVolume::machine(kRegistryId, intent.created_at);
  // ADD_FAILURE marks the test as failed but does not leave the function, so an empty volume
  // stands in to let the plan be built.
  if (!cache) ADD_FAILURE() << cache.error();
  return sp::SparePlan{std::move(intent), cache ? *cache : eng::CacheVolume{}, std::nullopt};
}

class SpareKeeperRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keeper's clock moves only when a test adds seconds to it. The lambda holds its own share
    // of the counter, so it stays valid in any keeper that was given these timings.
    timings.now = [clock = clock] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load())); };
    keeper = std::make_shared<sp::SpareKeeper>(*h.actor, backend, timings);
  }
  // One attempt run to its end.
  void fill(unsigned n) {
    auto f = keeper->begin();
    ASSERT_TRUE(f);
    h.run(keeper->fill(std::move(*f), plan_of(spare_intent(n))));
  }
  // One attempt left running.
  hae::Task<void> fill_in_background(unsigned n) {
    // EXPECT is used because ASSERT returns without a value, which a function returning a task
    // cannot do. The caller joins the task before it checks the outcome.
    auto f = keeper->begin();
    EXPECT_TRUE(f);
    return h.rt->spawn(keeper->fill(std::move(*f), plan_of(spare_intent(n))));
  }
  // As the dispatch loop calls it: on the runtime.
  void discard() {
    // The keeper is passed as a parameter because a coroutine keeps its parameters in its own
    // frame, while a lambda's captures live in the lambda object.
    h.run([](std::shared_ptr<sp::SpareKeeper> k) -> Async<void> {
      k->discard();
      co_return;
    }(keeper));
  }
  // Polls for up to five seconds (500 times 10 ms), since the attempt changes the status from
  // another task; nullopt waits for there to be no status.
  bool status_is(std::optional<SpareState> state) {
    for (int i = 0; i < 500; ++i) {
      auto s = keeper->status();
      if ((s ? std::optional<SpareState>(s->state) : std::nullopt) == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A run without a record reads as Pending, so an expectation of Registered or Terminal fails for
  // it as well.
  vr::ActEngineState ledger(unsigned n) {
    auto r = h.record(run_id(n));
    return r ? r->state : vr::ActEngineState::Pending;
  }

  // Declared first and so destroyed last: the keeper, which was given this harness's actor, goes
  // before it.
  ActorHarness h;
  std::shared_ptr<LedgerBackend> backend = std::make_shared<LedgerBackend>();
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1000);
  // A test that changes a limit builds a new keeper afterwards, because the one from SetUp was
  // made with the earlier values.
  sp::Timings timings;
  std::shared_ptr<sp::SpareKeeper> keeper;
};

TEST_F(SpareKeeperRules, OneAttemptAtATimeOnlyOnceWantedAndOnlyIntoAnEmptySlot) {
  EXPECT_FALSE(keeper->begin());  // nothing submitted yet
  keeper->want();
  auto first = keeper->begin();
  ASSERT_TRUE(first);
  // Holding the result of `begin` is enough to occupy the slot, even before `fill` has run.
  EXPECT_FALSE(keeper->begin());  // the slot is held
  h.run(keeper->fill(std::move(*first), plan_of(spare_intent(1))));
  EXPECT_EQ(keeper->status(), (SpareStatus{spare_intent(1).engine_name(), SpareState::Ready, kGiB}));
  EXPECT_EQ(ledger(1), vr::ActEngineState::Registered);
  EXPECT_EQ(backend->prepared, 1);
  EXPECT_FALSE(keeper->begin());  // the slot holds a spare

  auto taken = h.run(keeper->take(hae::Deadline::after(10s), hae::CancellationToken()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->intent, spare_intent(1));
  EXPECT_EQ(taken->claim.run_id, run_id(1));
  EXPECT_EQ(keeper->status(), std::nullopt);
  EXPECT_FALSE(h.run(keeper->take(hae::Deadline::after(10s), hae::CancellationToken())));
  // Taking the spare emptied the slot but left the engine registered; whoever took it has to hand
  // it back for removal.
  ASSERT_TRUE(h.run(keeper->retire(std::move(*taken))));
  EXPECT_EQ(ledger(1), vr::ActEngineState::Terminal);
  // One `want` is enough: it still counts after a spare has been made, taken and retired.
  EXPECT_TRUE(keeper->begin());
}

TEST_F(SpareKeeperRules, AFailedPreparationIsRemovedAndBacksOffSixtyWholeSeconds) {
  keeper->want();
  backend->prepare = LedgerBackend::Prepare::Fail;
  testing::internal::CaptureStderr();
  fill(2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vorn ci: spare engine not prepared: the inner daemon did not answer\n");
  EXPECT_EQ(keeper->status(), std::nullopt);
  EXPECT_EQ(ledger(2), vr::ActEngineState::Terminal);
  *clock += 59;
  // The attempt failed with the clock at 1000, so at 1059 a new one is still refused and at 1060
  // it is allowed.
  EXPECT_FALSE(keeper->begin());
  *clock += 1;
  EXPECT_TRUE(keeper->begin());
}

TEST_F(SpareKeeperRules, APreparationPastItsTimeLimitIsRemoved) {
  // This limit runs in real time: the test's clock never moves here, yet the hanging preparation
  // is ended after a second.
  timings.prepare = 1s;
  keeper = std::make_shared<sp::SpareKeeper>(*h.actor, backend, timings);
  keeper->want();
  backend->prepare = LedgerBackend::Prepare::Hang;
  testing::internal::CaptureStderr();
  fill(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vorn ci: spare engine not prepared: preparing the spare timed out\n");
  EXPECT_EQ(ledger(3), vr::ActEngineState::Terminal);
  // The engine was already created and registered when its preparation hung, so giving up has to
  // include one full removal.
  EXPECT_EQ(backend->retired, 1);
}

TEST_F(SpareKeeperRules, DiscardingCancelsAPreparationInProgress) {
  keeper->want();
  discard();  // no status: nothing happens
  backend->prepare = LedgerBackend::Prepare::Hang;
  testing::internal::CaptureStderr();
  auto attempt = fill_in_background(4);
  // The attempt runs as its own task, so the test waits until it is seen preparing before it
  // discards.
  ASSERT_TRUE(status_is(SpareState::Preparing));
  discard();
  (void)h.run(attempt.join());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vorn ci: spare engine not prepared: preparing the spare was cancelled\n");
  EXPECT_TRUE(status_is(std::nullopt));
  EXPECT_EQ(ledger(4), vr::ActEngineState::Terminal);
  h.run(keeper->retire_all());  // waits for the discarding task too
  // The cancelled attempt and the discard both concern the same engine; the count shows that it
  // was removed once, not twice.
  EXPECT_EQ(backend->retired, 1);
}

TEST_F(SpareKeeperRules, ClosingRetiresTheSpareAndRefusesEveryLaterAttempt) {
  keeper->want();
  fill(5);
  h.run(keeper->close());
  EXPECT_EQ(ledger(5), vr::ActEngineState::Terminal);
  EXPECT_EQ(keeper->status(), std::nullopt);
  EXPECT_TRUE(keeper->closed());
  EXPECT_FALSE(keeper->begin());
  EXPECT_FALSE(h.run(keeper->take(hae::Deadline::after(10s), hae::CancellationToken())));
}

TEST_F(SpareKeeperRules, ClosingGivesUpAfterTheShutdownTimeAndLeavesTheEngineToRecovery) {
  timings.shutdown = 1s;
  keeper = std::make_shared<sp::SpareKeeper>(*h.actor, backend, timings);
  keeper->want();
  fill(6);
  // Set after the spare is ready, so the hang meets the retirement that closing starts.
  backend->retire_hangs = true;
  const auto start = std::chrono::steady_clock::now();
  h.run(keeper->close());
  // Ten seconds leaves a slow machine room above the one-second limit and is still far below the
  // backend's hour of sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The backend slept before its first ledger step, so this state was recorded outside it; it
  // marks the engine as still to be removed.
  EXPECT_EQ(ledger(6), vr::ActEngineState::CleanupRequired);
}

// A spare whose retirement failed (the disk was full) is not forgotten:
// the next maintenance pass retires it once it can, and one that fails
// again waits for the pass after. Spares retired in the background (a run
// that matched none) and by discarding are both kept.
TEST_F(SpareKeeperRules, ASpareWhoseRetirementFailedIsRetiredAtTheNextMaintenancePass) {
  keeper->want();
  fill(7);
  backend->retire_fails = true;
  auto taken = h.run(keeper->take(hae::Deadline::after(10s), hae::CancellationToken()));
  ASSERT_TRUE(taken);
  h.run([](std::shared_ptr<sp::SpareKeeper> k, sp::Spare spare) -> Async<void> {
    k->retire_in_background(std::move(spare));
    co_return;
  }(keeper, std::move(*taken)));
  // A second spare can be made although the first is not retired, because `take` had already
  // emptied the slot.
  fill(8);
  discard();
  h.run(keeper->retire_all());  // waits for both background retirements
  // One comes from the background retirement and one from the discard.
  EXPECT_EQ(keeper->unretired(), 2u);
  EXPECT_NE(ledger(7), vr::ActEngineState::Terminal);
  EXPECT_NE(ledger(8), vr::ActEngineState::Terminal);

  h.run(keeper->retire_unretired());  // the space is still short
  EXPECT_EQ(keeper->unretired(), 2u);
  // The pass tried and failed, and both spares are still held for the next one.
  EXPECT_EQ(backend->retired, 0);

  backend->retire_fails = false;
  h.run(keeper->retire_unretired());
  EXPECT_EQ(keeper->unretired(), 0u);
  EXPECT_EQ(backend->retired, 2);
  EXPECT_EQ(ledger(7), vr::ActEngineState::Terminal);
  EXPECT_EQ(ledger(8), vr::ActEngineState::Terminal);
}

TEST_F(SpareKeeperRules, ARunWaitsForASlotInPreparationOnlyBriefly) {
  timings.take_wait = 1s;
  keeper = std::make_shared<sp::SpareKeeper>(*h.actor, backend, timings);
  keeper->want();
  backend->prepare = LedgerBackend::Prepare::Hang;
  auto attempt = fill_in_background(7);
  ASSERT_TRUE(status_is(SpareState::Preparing));
  const auto start = std::chrono::steady_clock::now();
  // The run would accept an hour, but the keeper's own one-second wait is shorter and decides; the
  // run then gets no spare.
  EXPECT_FALSE(h.run(keeper->take(hae::Deadline::after(1h), hae::CancellationToken())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Closing ends the hanging attempt, which may print its note, so the capture starts before the
  // close and lasts until the attempt is joined.
  testing::internal::CaptureStderr();
  h.run(keeper->close());
  (void)h.run(attempt.join());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(ledger(7), vr::ActEngineState::Terminal);
}

}  // namespace
