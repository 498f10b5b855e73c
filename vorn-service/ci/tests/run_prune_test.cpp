// Pruning: the plan over finished runs, and its application to snapshots
// that hold links pointing outside the store.

#include "vorn_service/ci/run_prune.hpp"

#include <gtest/gtest.h>

#include "run_store_fixture.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::store {
namespace {

namespace fs = std::filesystem;
using testing::exists_no_follow;
using testing::read_all;
using testing::record;
using testing::run_id;
using testing::write_text;

// n finished runs, newest first, created one second apart before `now`.
std::vector<FinishedRun> finished(unsigned n, double now) {
  std::vector<FinishedRun> out;
  // Run k is exactly 10 + k seconds old at `now`, and the age cases below count on that.
  for (unsigned k = 0; k < n; ++k) out.push_back({run_id(k), now - 10.0 - k});
  return out;
}

// Half-open range: ids(200, 205) names runs 200 to 204, newest first, which is the order plans are
// compared in.
std::vector<std::string> ids(unsigned from, unsigned to) {
  std::vector<std::string> out;
  for (unsigned k = from; k < to; ++k) out.push_back(run_id(k));
  return out;
}

TEST(CiRunPrune, Plans) {
  const double now = 1700000000.0;
  {
    // With no age or size limit the count rules still act: of 205 runs the 200 newest stay, and of
    // those the 10 newest keep their source. Removed runs are not listed again in `sources`.
    const auto plan = plan_prune(finished(205, now), now, std::nullopt, std::nullopt, {});
    EXPECT_EQ(plan.removed, ids(200, 205));
    EXPECT_EQ(plan.sources, ids(10, 200));
  }
  {
    const auto plan = plan_prune(finished(3, now), now, 0, std::nullopt, {});
    EXPECT_EQ(plan.removed, ids(0, 3));
    EXPECT_TRUE(plan.sources.empty());
  }
  {
    // The age bound is inclusive: run 2 is exactly 12 seconds old and stays, while runs 3 and 4,
    // aged 13 and 14, go.
    const auto plan = plan_prune(finished(5, now), now, 12, std::nullopt, {});
    EXPECT_EQ(plan.removed, ids(3, 5));  // ages 10, 11, 12 stay
  }
  {
    // The newest is larger than the budget; an older small one still fits.
    const std::map<std::string, std::uint64_t> sizes{{run_id(0), 500}, {run_id(1), 60}, {run_id(2), 50}};
    // From newest to oldest: 500 is over 100 and is not charged, 60 fits, and 60 + 50 = 110 is
    // over again.
    const auto plan = plan_prune(finished(3, now), now, std::nullopt, 100, sizes);
    EXPECT_EQ(plan.removed, (std::vector<std::string>{run_id(0), run_id(2)}));
    EXPECT_TRUE(plan.sources.empty());
  }
  {
    // Run 0 fills the budget exactly and stays. Adding run 1 in plain 64-bit arithmetic would wrap
    // to 0 and seem to fit.
    const auto plan = plan_prune(finished(2, now), now, std::nullopt, UINT64_MAX,
                                 {{run_id(0), UINT64_MAX}, {run_id(1), 1}});
    EXPECT_EQ(plan.removed, (std::vector<std::string>{run_id(1)}));
  }
}

TEST(CiRunPrune, ApplyingNeverFollowsLinksOutOfTheStore) {
  vorn_test::TempDir state;
  vorn_test::TempDir outside;
  write_text(outside / "canary", "alive");
  fs::create_directories(outside / "tree");
  write_text(outside / "tree" / "file", "keep");
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  RecordWriter writer(*store);
  for (unsigned k = 0; k < 3; ++k) {
    const auto id = run_id(k);
    // The writer skips a run that has no directory, so the tree must exist before the write.
    fs::create_directories(store->source(id) / "sub");
    ASSERT_EQ(writer.write(Save{record(id), 1}), WriteOutcome::Written);
    fs::create_directory_symlink(outside.path(), store->source(id) / "sub" / "out-dir");
    fs::create_symlink(outside / "canary", store->source(id) / "out-file");
    fs::create_symlink("../../../../../..", store->source(id) / "up");
  }
  // A source that is itself a link.
  fs::create_directories(store->run_dir(run_id(3)));
  ASSERT_EQ(writer.write(Save{record(run_id(3)), 1}), WriteOutcome::Written);
  fs::create_directory_symlink(outside / "tree", store->source(run_id(3)));

  const std::map<std::string, std::uint64_t> sizes{
      {run_id(0), store->run_bytes(run_id(0))}, {run_id(1), store->run_bytes(run_id(1))}};
  // The source holds just links and an empty directory, so the record alone counts.
  EXPECT_EQ(sizes.at(run_id(0)), fs::file_size(store->record_path(run_id(0))));

  const PrunePlan plan{{run_id(0), run_id(1)}, {run_id(2), run_id(3)}};
  plan.apply(writer);
  EXPECT_FALSE(exists_no_follow(store->run_dir(run_id(0))));
  EXPECT_FALSE(exists_no_follow(store->run_dir(run_id(1))));
  EXPECT_FALSE(exists_no_follow(store->source(run_id(2))));
  EXPECT_FALSE(exists_no_follow(store->source(run_id(3))));
  EXPECT_TRUE(fs::exists(store->record_path(run_id(2))));
  // Removal through the writer also drops the revision it held for the run.
  EXPECT_EQ(writer.written_revision(run_id(0)), 0u);
  EXPECT_EQ(read_all(outside / "canary"), "alive");
  EXPECT_EQ(read_all(outside / "tree" / "file"), "keep");
  EXPECT_TRUE(fs::exists(state.path()));
}

}  // namespace
}  // namespace vorn_service::ci::store
