// The record writer: the revision rule, removal under the same lock, and a
// revision counted only once it is on disk, retried for a run's final record.

#include "vorn_service/ci/run_record_writer.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "run_store_fixture.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::store {
namespace {

namespace ae = hosket_api::async_engine;
namespace fs = std::filesystem;
using testing::read_all;
using testing::record;
using testing::run_id;

struct CiRecordWriter : testing::StoreFixture {
  Save save(std::uint64_t revision) {
    auto r = record(id);
    r.actor = "rev" + std::to_string(revision);
    return Save{r, revision};
  }
  std::string on_disk() { return wire::run_record_from_text(read_all(store.record_path(id)))->actor; }
};

TEST_F(CiRecordWriter, OnlyNewerRevisionsAreWritten) {
  RecordWriter writer(store);
  EXPECT_EQ(writer.write(save(0)), WriteOutcome::Skipped);
  EXPECT_FALSE(fs::exists(store.record_path(id)));
  EXPECT_EQ(writer.write(save(3)), WriteOutcome::Written);
  EXPECT_EQ(writer.write(save(2)), WriteOutcome::Skipped);
  EXPECT_EQ(on_disk(), "rev3");
  EXPECT_EQ(writer.write(save(4)), WriteOutcome::Written);
  EXPECT_EQ(writer.write(save(4)), WriteOutcome::Skipped);
  EXPECT_EQ(on_disk(), "rev4");
  EXPECT_EQ(writer.written_revision(id), 4u);
}

TEST_F(CiRecordWriter, ARemovedRunIsNotBroughtBack) {
  RecordWriter writer(store);
  ASSERT_EQ(writer.write(save(1)), WriteOutcome::Written);
  writer.remove_run(id);
  EXPECT_EQ(writer.written_revision(id), 0u);
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  rt->block_on([](RecordWriter w, Save s) -> ae::Async<void> {
    w.save_detached(std::move(s));
    co_await ae::sleep(std::chrono::milliseconds(200));
  }(writer, save(5)));
  EXPECT_FALSE(fs::exists(store.run_dir(id)));
  // A run that was never placed is not created either.
  EXPECT_EQ(writer.write(Save{record(run_id(2)), 1}), WriteOutcome::Skipped);
  EXPECT_FALSE(fs::exists(store.run_dir(run_id(2))));
}

TEST_F(CiRecordWriter, AFailedWriteIsNotCountedAndTheFinalRecordIsRetried) {
  RecordWriter writer(store);
  ASSERT_EQ(writer.write(save(1)), WriteOutcome::Written);
  // A directory where the temporary goes makes every write fail.
  const auto obstacle = store.run_dir(id) / "run.tmp";
  fs::create_directories(obstacle);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(writer.write(save(2)), WriteOutcome::Failed);
  EXPECT_EQ(writer.written_revision(id), 1u);
  EXPECT_EQ(on_disk(), "rev1");

  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  // The obstacle goes away while the final save is retrying.
  std::thread clear([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    fs::remove(obstacle);
  });
  auto outcome = rt->block_on(writer.save_final(save(2)));
  clear.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, WriteOutcome::Written);
  EXPECT_EQ(on_disk(), "rev2");
  EXPECT_EQ(writer.written_revision(id), 2u);
  EXPECT_NE(err.find("vorn ci: could not write the run record: "), std::string::npos);

  // A pooled save of a newer revision.
  auto pooled = rt->block_on(writer.save(save(3)));
  ASSERT_TRUE(pooled);
  EXPECT_EQ(*pooled, WriteOutcome::Written);
  EXPECT_EQ(on_disk(), "rev3");
}

}  // namespace
}  // namespace vorn_service::ci::store
