// The engine ledger's commands through the registry actor on a real
// registry file: every transition, every refusal, and the start-up window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine_test_support.hpp"

namespace {

using namespace engine_test;

// Wraps a ledger text the way a refused command reports it, so the tests compare the whole string
// and pin which rule refused, not merely that something failed.
std::string bad_row(std::string_view text) { return fmt::format("Registry(BadRow(\"{}\"))", text); }

// GoogleTest builds a new fixture for each test, so every test starts with its own harness, and
// run numbers need to differ only within one test.
class CiActRegistry : public ::testing::Test {
 protected:
  // Begins and registers the engine of `intent`.
  void registered(const vr::ActEngineIntent& intent) {
    // An ASSERT in this helper returns from the helper alone; the calling test runs on, so a
    // failed begin also shows up in its later steps.
    ASSERT_TRUE(h.send(reg::BeginEngine{intent})) << "begin";
    // Registration takes created_at + 1, which is why callers date their next step from + 2.
    auto r = h.send(reg::RegisterEngine{intent.run_id, observation(intent), intent.created_at + 1});
    ASSERT_TRUE(r) << registry_error(r);
  }
  ActorHarness h;
};

TEST_F(CiActRegistry, LifeOfAnEngineFromBeginToTerminal) {
  auto i = intent(kDiskLimits, 1);
  auto obs = observation(i);
  // Nothing is on record yet, so the Pending state read below can only come from this begin.
  ASSERT_FALSE(h.record(i.run_id));
  ASSERT_TRUE(h.send(reg::BeginEngine{i}));
  EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::Pending);
  ASSERT_TRUE(h.send(reg::RegisterEngine{i.run_id, obs, i.created_at + 1}));
  EXPECT_EQ(h.record(i.run_id)->engine_id, obs.engine_id);

  auto verified = h.send(reg::VerifyEngine{i.run_id, obs});
  ASSERT_TRUE(verified) << registry_error(verified);
  EXPECT_EQ(std::get<reg::Verified>(*verified).record->state, vr::ActEngineState::Registered);

  // The claim is merely an id-shaped string; 900 keeps it different from the run id built from 1.
  const std::string claim = run_id(900);
  auto claimed = h.send(reg::ClaimExecution{i, obs, claim, i.created_at + 2});
  ASSERT_TRUE(claimed) << registry_error(claimed);
  EXPECT_EQ(std::get<reg::Claimed>(*claimed).record->execution_claim, claim);
  // A claimed engine no longer verifies for a new execution, and the failed
  // verification leaves nothing behind.
  EXPECT_EQ(registry_error(h.send(reg::VerifyEngine{i.run_id, obs})), bad_row(reg::kNotOwned));
  // The same observation that was just refused passes once the claim comes with it.
  ASSERT_TRUE(h.send(reg::VerifyExecutionOwner{i.run_id, obs, claim}));
  ASSERT_TRUE(h.send(reg::RecordExecution{i.run_id, claim, i.created_at + 3, vr::ActRunOutcome::Passed}));
  ASSERT_TRUE(
      h.send(reg::RequestExecutionCleanup{i.run_id, claim, i.created_at + 4, vr::ActRunOutcome::Passed}));
  EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::CleanupRequired);

  // Authorization has to follow the clean-up request: RefusedTransitionsChangeNothing shows it
  // refused for an engine that is merely registered.
  auto authorized = h.send(reg::AuthorizeCleanup{i.run_id, obs});
  ASSERT_TRUE(authorized) << registry_error(authorized);
  EXPECT_EQ(std::get<reg::CleanupAuthorized>(*authorized).record->engine_id, obs.engine_id);
  // This engine was registered, so its removal proof carries the container id as well as the name.
  ASSERT_TRUE(h.send(reg::FinalizeCleanup{i.run_id, {obs.name, obs.engine_id}, i.created_at + 5}));
  auto done = h.record(i.run_id);
  EXPECT_EQ(done->state, vr::ActEngineState::Terminal);
  EXPECT_EQ(done->removal, (vr::ActEngineRemovalProof{obs.name, obs.engine_id}));
}

TEST_F(CiActRegistry, PlainCleanupAndRecoveryOfAnUnregisteredEngine) {
  auto i = intent(kMemoryLimits, 2);
  ASSERT_TRUE(h.send(reg::BeginEngine{i}));
  // No registration came first: a clean-up request takes a Pending record straight to
  // CleanupRequired.
  ASSERT_TRUE(h.send(reg::RequestCleanup{i.run_id, i.created_at + 1, vr::ActRunOutcome::Failed}));
  // The engine's container turned up: recovery records its identity.
  auto obs = observation(i, '3');
  // Recovery fills in the missing engine id only; the state and the Failed outcome of the earlier
  // request must survive it.
  ASSERT_TRUE(h.send(reg::RecoverEngine{i.run_id, obs, i.created_at + 2}));
  auto r = h.record(i.run_id);
  EXPECT_EQ(r->state, vr::ActEngineState::CleanupRequired);
  EXPECT_EQ(r->outcome, vr::ActRunOutcome::Failed);
  EXPECT_EQ(r->engine_id, obs.engine_id);
}

TEST_F(CiActRegistry, StartupWindowRules) {
  auto pending = intent(kDiskLimits, 3);
  auto reg_claimed = intent(kDiskLimits, 4);
  auto waiting = intent(kDiskLimits, 5);
  auto gone = intent(kDiskLimits, 6);
  ASSERT_TRUE(h.send(reg::BeginEngine{pending}));
  registered(reg_claimed);
  const std::string claim = run_id(901);
  ASSERT_TRUE(h.send(reg::ClaimExecution{reg_claimed, observation(reg_claimed), claim, reg_claimed.created_at + 2}));
  registered(waiting);
  ASSERT_TRUE(h.send(reg::RequestCleanup{waiting.run_id, waiting.created_at + 2, vr::ActRunOutcome::Failed}));
  ASSERT_TRUE(h.send(reg::BeginEngine{gone}));
  ASSERT_TRUE(h.send(reg::RequestCleanup{gone.run_id, gone.created_at + 1, vr::ActRunOutcome::Failed}));
  // This engine never had an id, so the proof gives its name and nullopt.
  ASSERT_TRUE(h.send(reg::FinalizeCleanup{gone.run_id, {gone.engine_name(), std::nullopt}, gone.created_at + 2}));

  // Beginning engines closed the window; a new daemon's actor opens it.
  EXPECT_EQ(registry_error(h.send(reg::StartupCleanup{pending.run_id, 2e9})), bad_row(reg::kWindowSealed));
  h.restart();

  // NaN compares false with everything and infinity is later than any record, so a plain "earlier
  // than created_at" check would let both through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Refusal {
    std::string run;
    double at;
    std::string_view text;
  };
  // The first and last rows use 2e9, a time accepted for other engines below, so the time cannot
  // be what refuses them.
  const Refusal refusals[] = {
      {run_id(77), 2e9, reg::kIntentMissing},
      {pending.run_id, pending.created_at - 0.001, reg::kStartupTime},
      {pending.run_id, nan, reg::kStartupTime},
      {pending.run_id, inf, reg::kStartupTime},
      {gone.run_id, 2e9, reg::kTerminalIntent},
  };
  // These refusals must leave the window open, or the accepted requests after them would fail.
  for (const auto& r : refusals)
    EXPECT_EQ(registry_error(h.send(reg::StartupCleanup{r.run, r.at})), bad_row(r.text)) << r.run << " " << r.at;

  // Exactly the record's own time is accepted; the claim-aware request is
  // used for a claimed engine; a waiting cleanup is left as it is.
  auto before = h.record(waiting.run_id);
  ASSERT_TRUE(h.send(reg::StartupCleanup{pending.run_id, pending.created_at}));
  ASSERT_TRUE(h.send(reg::StartupCleanup{reg_claimed.run_id, 2e9}));
  // The command succeeds although it changes nothing; the comparison with `before` shows that
  // Failed is not overwritten by Interrupted.
  ASSERT_TRUE(h.send(reg::StartupCleanup{waiting.run_id, 2e9}));
  // The request carries only a run and a time; Interrupted is set by the ledger itself.
  for (const auto* i : {&pending, &reg_claimed}) {
    auto r = h.record(i->run_id);
    EXPECT_EQ(r->state, vr::ActEngineState::CleanupRequired);
    EXPECT_EQ(r->outcome, vr::ActRunOutcome::Interrupted);
  }
  EXPECT_EQ(h.record(waiting.run_id), before);

  // A failed begin closes the window too.
  auto bad = intent(kDiskLimits, 8);
  bad.creation_profile.reset();
  EXPECT_FALSE(h.send(reg::BeginEngine{bad}));
  // The identical request succeeded a few lines up, so only the closed window can refuse it now.
  EXPECT_EQ(registry_error(h.send(reg::StartupCleanup{waiting.run_id, 2e9})), bad_row(reg::kWindowSealed));
  h.restart();
  // Here no begin has run since the restart, so the explicit seal alone closes the window.
  ASSERT_TRUE(h.send(reg::SealStartup{}));
  EXPECT_EQ(registry_error(h.send(reg::StartupCleanup{waiting.run_id, 2e9})), bad_row(reg::kWindowSealed));
}

TEST_F(CiActRegistry, PagesAndReads) {
  // Five records with a page size of 3 give pages of 3 and 2, covering both a page with a
  // successor and the last one.
  for (unsigned n = 10; n < 15; ++n) ASSERT_TRUE(h.send(reg::BeginEngine{intent(kDiskLimits, n)}));
  auto first = h.send(reg::RecoveryPage{std::nullopt, 3});
  ASSERT_TRUE(first);
  // The reference points into the page that `first` owns, so `first` must outlive the use of
  // p1.next as the next cursor.
  auto& p1 = *std::get<reg::Page>(*first).page;
  ASSERT_EQ(p1.records.size(), 3u);
  ASSERT_TRUE(p1.next);
  auto second = h.send(reg::RecoveryPage{p1.next, 3});
  auto& p2 = *std::get<reg::Page>(*second).page;
  EXPECT_EQ(p2.records.size(), 2u);
  EXPECT_FALSE(p2.next);
  // An unknown run is a successful read with a null record, not an error.
  auto none = h.send(reg::ReadEngine{run_id(99)});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<reg::Engine>(*none).record, nullptr);
}

TEST_F(CiActRegistry, RefusedTransitionsChangeNothing) {
  auto i = intent(kDiskLimits, 20);
  registered(i);
  auto before = h.record(i.run_id);
  // Differs from the registered observation in its engine id, built from '9'.
  auto other = observation(i, '9');
  EXPECT_FALSE(h.send(reg::RegisterEngine{i.run_id, observation(i), i.created_at + 5}));  // twice
  EXPECT_FALSE(h.send(reg::VerifyEngine{i.run_id, other}));                               // another id
  EXPECT_FALSE(h.send(reg::AuthorizeCleanup{i.run_id, observation(i)}));                  // not requested
  EXPECT_FALSE(h.send(reg::FinalizeCleanup{i.run_id, {i.engine_name(), other.engine_id}, i.created_at + 5}));
  EXPECT_FALSE(h.send(reg::BeginEngine{i}));  // the run has its engine
  // One comparison of the whole record after all five refusals catches a change made by any of
  // them.
  EXPECT_EQ(h.record(i.run_id), before);
}

}  // namespace
