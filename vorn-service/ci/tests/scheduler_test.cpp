// The run scheduler: limits, admission order, drain, coalescing of equal keys
// while queued or executing, cancellation of waiting runs and queue places.

#include "vorn_service/ci/scheduler.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::scheduler {
namespace {

RunKey key(std::string sha, std::vector<std::string> secrets = {}) {
  RunKey k;
  k.sha = std::move(sha);
  k.workflow = ".github/workflows/ci.yml";
  k.secrets = std::move(secrets);
  return k;
}

using Ids = std::vector<std::string>;

TEST(Scheduler, DefaultLimitIsAQuarterOfTheProcessorsAndAtLeastOne) {
  struct Case {
    std::uint64_t processors, limit;
  };
  for (auto c : {Case{0, 1}, Case{7, 1}, Case{8, 2}, Case{11, 2}, Case{16, 4}})
    EXPECT_EQ(default_limit(c.processors), c.limit) << c.processors;
}

TEST(Scheduler, ALimitOfZeroIsOne) {
  Scheduler s(0);
  EXPECT_EQ(s.limit(), 1u);
  s.set_limit(5);
  s.set_limit(0);
  EXPECT_EQ(s.limit(), 1u);
}

TEST(Scheduler, AdmitsTheOldestUpToTheLimitAndOneMoreAfterAFinish) {
  Scheduler s(2);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.submit(key(std::to_string(i)), "r" + std::to_string(i)).coalesced);
  EXPECT_EQ(s.queue_position("r0"), 0u);
  EXPECT_EQ(s.queue_position("r4"), 4u);
  EXPECT_EQ(s.admit(), (Ids{"r0", "r1"}));
  EXPECT_EQ(s.admit(), Ids{});
  EXPECT_EQ(s.queue_position("r0"), std::nullopt);  // executing
  s.finish("r0");
  EXPECT_EQ(s.admit(), Ids{"r2"});
  EXPECT_EQ(s.running(), 2u);
  EXPECT_EQ(s.queued(), 2u);
}

TEST(Scheduler, DrainedAdmitsNothingUntilResumed) {
  Scheduler s(8, true);
  (void)s.submit(key("a"), "a");
  EXPECT_EQ(s.admit(), Ids{});
  s.set_drained(false);
  EXPECT_EQ(s.admit(), Ids{"a"});
}

TEST(Scheduler, AnEqualKeyJoinsTheQueuedOrExecutingHolderUntilItFinishes) {
  Scheduler s(1);
  EXPECT_FALSE(s.submit(key("a"), "first").coalesced);
  auto joined = s.submit(key("a"), "second");
  EXPECT_TRUE(joined.coalesced);
  EXPECT_EQ(joined.run, "first");
  EXPECT_EQ(s.admit(), Ids{"first"});
  EXPECT_TRUE(s.submit(key("a"), "third").coalesced);  // while executing
  s.finish("first");
  auto again = s.submit(key("a"), "fourth");
  EXPECT_FALSE(again.coalesced);
  EXPECT_EQ(again.run, "fourth");
}

TEST(Scheduler, SecretsInAnotherOrderMakeAnotherKey) {
  Scheduler s(1);
  (void)s.submit(key("a", {"X", "Y"}), "one");
  EXPECT_FALSE(s.submit(key("a", {"Y", "X"}), "two").coalesced);
}

TEST(Scheduler, CancelQueuedLeavesAnExecutingRunAlone) {
  Scheduler s(1);
  (void)s.submit(key("a"), "a");
  (void)s.submit(key("b"), "b");
  EXPECT_EQ(s.admit(), Ids{"a"});
  EXPECT_FALSE(s.cancel_queued("a"));
  EXPECT_TRUE(s.is_running("a"));
  EXPECT_TRUE(s.cancel_queued("b"));
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_FALSE(s.submit(key("b"), "b2").coalesced);  // the cancelled run's key is free again
  s.finish("unknown");                                // nothing happens
  EXPECT_EQ(s.running(), 1u);
}

}  // namespace
}  // namespace vorn_service::ci::scheduler
