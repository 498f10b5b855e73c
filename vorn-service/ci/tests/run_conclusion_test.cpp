// The conclusion of an executed run, as a table of engine outcomes and run
// trees, and the report's first failure read through the log's tail.

#include "vorn_service/ci/run_conclusion.hpp"

#include <gtest/gtest.h>

#include "run_store_fixture.hpp"
#include "sample_record.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::report {
namespace {

using model::ItemConclusion;
using model::ItemStatus;
using wire::Conclusion;
using C = ItemConclusion;
using S = ItemStatus;

// Builds a section of stage "Main" whose name follows from its id, so a section with id "7" is
// known as "Main:7" in the log. The shared helper takes no first sequence number, so that is set
// afterwards.
model::Section section(std::string id, S status, std::optional<C> c = std::nullopt,
                       std::optional<std::uint64_t> first_seq = std::nullopt) {
  model::Section s = test_records::section(id, "step " + id, "Main", status, c);
  s.first_seq = first_seq;
  return s;
}

using test_records::job;

// Puts all jobs into a single group, which is enough here as the tests are about the states of
// jobs and sections.
model::RunTree tree(std::vector<model::Job> jobs) {
  model::RunTree t;
  t.groups.push_back(model::Group{"stage 1", std::move(jobs)});
  return t;
}

// An engine run that ended by itself with this status. The other parts stay empty: no storage peak
// and no cleanup error, so the status and the tree alone decide.
EngineReport exited(std::int32_t status) { return EngineReport{{ExecutionEnd::Exited{status}}, {}, {}, {}}; }

// Nearly full storage: 62 of 64 GiB, with 2 left. `failure_reason` must give a text for these
// numbers, because the table dereferences its result.
const storage::StorageUsage kLow{64 * storage::kGiB, 62 * storage::kGiB, 2 * storage::kGiB};

TEST(CiConclusion, Table) {
  // Returns a new tree for each row, since `conclude` changes the tree it is given.
  const auto ok = [] { return tree({job("a", S::Completed, C::Success)}); };
  const std::string storage_text = *storage::failure_reason(kLow);
  struct Case {
    const char* name;
    EngineOutcome outcome;
    model::RunTree tree;
    Conclusion conclusion;
    std::optional<std::string> reason;
  };
  // Takes the report by value, so each row changes its own copy and no change leaks into another
  // row.
  auto with = [](EngineReport r, auto change) {
    change(r);
    return r;
  };
  // A failed job makes the run fail even when the engine exits with 0, and a non-zero exit does so
  // without a failed job. Low storage is added as a reason to failures and errors, not to a
  // success or a timeout. A cleanup error turns success and incomplete into an error but leaves a
  // failure as it is. Reasons are joined by "; " with the cleanup error last.
  const Case cases[] = {
      {"success", exited(0), ok(), Conclusion::Success, std::nullopt},
      {"exit 0 with a failed job", exited(0),
       tree({job("a", S::Completed, C::Success), job("b", S::Completed, C::Failure)}), Conclusion::Failure,
       std::nullopt},
      {"exit 1 without a failed job", exited(1), ok(), Conclusion::Failure, std::nullopt},
      {"only unsupported", exited(0), tree({job("a", S::Completed, C::Unsupported)}), Conclusion::Incomplete,
       std::string(kUnsupportedReason)},
      {"all skipped", exited(0), tree({job("a", S::Queued, std::nullopt)}), Conclusion::Incomplete,
       std::string(kNoJobReason)},
      {"no jobs", exited(0), tree({}), Conclusion::Incomplete, std::string(kNoJobReason)},
      {"timed out, low storage not named", with(exited(0), [](auto& r) {
         r.end.value = ExecutionEnd::TimedOut{};
         r.storage_peak = kLow;
       }),
       ok(), Conclusion::TimedOut, std::string(kTimedOutReason)},
      {"cancelled", with(exited(0), [](auto& r) { r.end.value = ExecutionEnd::Cancelled{}; }), ok(),
       Conclusion::Cancelled, std::nullopt},
      {"execution failed with low storage", with(exited(0), [](auto& r) {
         r.end.value = ExecutionEnd::Failed{"exec broke"};
         r.storage_peak = kLow;
       }),
       ok(), Conclusion::Error, "exec broke; " + storage_text},
      {"failure with low storage", with(exited(1), [](auto& r) { r.storage_peak = kLow; }), ok(),
       Conclusion::Failure, storage_text},
      {"success with low storage", with(exited(0), [](auto& r) { r.storage_peak = kLow; }), ok(),
       Conclusion::Success, std::nullopt},
      {"success, engine not removed", with(exited(0), [](auto& r) { r.cleanup_error = "rm failed"; }), ok(),
       Conclusion::Error, std::string("engine cleanup failed: rm failed")},
      {"failure, engine not removed", with(exited(1), [](auto& r) {
         r.cleanup_error = "rm failed";
         r.storage_peak = kLow;
       }),
       ok(), Conclusion::Failure, storage_text + "; engine cleanup failed: rm failed"},
      {"incomplete, engine not removed", with(exited(0), [](auto& r) { r.cleanup_error = "x"; }),
       tree({job("a", S::Completed, C::Unsupported)}), Conclusion::Error,
       std::string(kUnsupportedReason) + "; engine cleanup failed: x"},
      {"planning failed", std::string("no engine"), tree({job("a", S::Queued, std::nullopt)}), Conclusion::Error,
       std::string("no engine")},
  };
  // The row is copied because `conclude` needs a tree it can modify and the table is const.
  for (auto c : cases) {
    const auto [conclusion, reason] = conclude(c.outcome, c.tree, {});
    EXPECT_EQ(conclusion, c.conclusion) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// After the run has ended nothing may stay open. How an open item is closed depends on how the
// engine ended and on whether the item had started.
TEST(CiConclusion, ClosesOpenItems) {
  const auto open = [] {
    return tree({job("run", S::InProgress, std::nullopt,
                     {section("1", S::Completed, C::Success, 1), section("2", S::InProgress, std::nullopt, 5),
                      section("3", S::Queued)}),
                 job("wait", S::Queued, std::nullopt, {section("1", S::Queued)})});
  };
  {
    auto t = open();
    // The engine exits with 0, yet the run fails: the job still in progress is closed as a
    // failure, and that failed job decides the conclusion. Finished sections keep their result,
    // the started one fails, and those still queued become skipped, as does the job that never
    // started.
    const auto [conclusion, reason] = conclude(exited(0), t, {});
    EXPECT_EQ(conclusion, Conclusion::Failure);
    const auto& run = t.groups[0].jobs[0];
    EXPECT_EQ(run.conclusion, C::Failure);
    EXPECT_EQ(run.sections[0].conclusion, C::Success);
    EXPECT_EQ(run.sections[1].conclusion, C::Failure);
    EXPECT_EQ(run.sections[2].conclusion, C::Skipped);
    EXPECT_EQ(t.groups[0].jobs[1].conclusion, C::Skipped);
    EXPECT_EQ(t.groups[0].jobs[1].sections[0].conclusion, C::Skipped);
  }
  {
    auto t = open();
    (void)conclude(EngineReport{{ExecutionEnd::TimedOut{}}, {}, {}, {}}, t, {});
    // After a timeout both jobs are cancelled, the waiting one as well, instead of failed or
    // skipped. The section that had already succeeded keeps its conclusion.
    for (const auto& j : t.groups[0].jobs) {
      EXPECT_EQ(j.status, S::Completed);
      EXPECT_EQ(j.conclusion, C::Cancelled);
    }
    EXPECT_EQ(t.groups[0].jobs[0].sections[0].conclusion, C::Success);
    EXPECT_EQ(t.groups[0].jobs[0].sections[1].conclusion, C::Cancelled);
  }
}

// Joins the store, its log writer and the report, so the section name in the log must match the
// one the report builds from stage and id.
TEST(CiConclusion, TheReportTailsTheFailedSection) {
  // Declared before the store and therefore destroyed after it, so the directory outlives the
  // store that works in it.
  vorn_test::TempDir state;
  auto store = store::Store::open(state.path());
  ASSERT_TRUE(store);
  auto r = store::testing::record(store::testing::run_id(1));
  r.state = wire::RunState::Done;
  r.conclusion = Conclusion::Failure;
  r.tree = tree({job("a", S::Completed, C::Success), job("b", S::Completed, C::Failure,
                                                         {section("7", S::Completed, C::Failure, 2)})});
  ASSERT_TRUE(store->save_run(r));
  {
    // The block ends the writer's life before the report reads the log from disk.
    auto writer = store->log_writer(r.id);
    ASSERT_TRUE(writer);
    for (std::uint64_t seq = 1; seq <= 6; ++seq)
      writer->append({seq, "stdout", seq % 2 ? "b" : "a", "Main:7", "out " + std::to_string(seq)});
  }
  const auto report = reply::RunReport::build(r, store->log_path(r.id), std::nullopt, 2);
  ASSERT_TRUE(report.first_failure);
  EXPECT_EQ(report.first_failure->section, "Main:7");
  EXPECT_EQ(report.first_failure->tail, (std::vector<std::string>{"out 3", "out 5"}));
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_FALSE(report.ui_url);
  EXPECT_EQ(report.logs_command, "vorn ci logs " + r.id);
}

}  // namespace
}  // namespace vorn_service::ci::report
