// The run event feed: the event's text, publication without watchers, lag
// notices, and independent watchers.

#include "vorn_service/ci/events.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::events {
namespace {

namespace ae = hosket_api::async_engine;

// State, conclusion and job tree keep their defaults, which is what makes the first test's text
// show a queued run with a null conclusion and zero job counts.
wire::RunRecord record(std::string id) {
  wire::RunRecord r;
  r.id = std::move(id);
  r.actor = "dev";
  r.workspace = "/w";
  return r;
}

// Each call builds a single-threaded runtime of its own and drops it afterwards, so a receiver
// read twice is read under two runtimes.
template <class T>
T block_on(ae::Async<T> op) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  return rt->block_on(std::move(op));
}

// Waits for one item and flattens its three shapes into text: a closed feed gives "end", a lag
// becomes a resync event with the missed count, and an event gives its own text. The lambda
// captures nothing and takes the receiver as a parameter, so the coroutine does not depend on the
// temporary closure.
std::string next_text(Receiver& rx) {
  return block_on([](Receiver& r) -> ae::Async<std::string> {
    auto got = co_await r.recv();
    if (!got) co_return "end";
    if (!*got) co_return event_text(RunEvent{RunEvent::Resync{got->error().missed}});
    co_return event_text(**got);
  }(rx));
}

TEST(Feed, EventTextCarriesCountsAndANullConclusionWhileUnfinished) {
  auto r = record("r1");
  EXPECT_EQ(event_text(run_event_of(r)),
            R"({"type":"run","run":"r1","state":"queued","conclusion":null,"log_records":0,)"
            R"("jobs":{"total":0,"completed":0,"failed":0},"actor":"dev","workspace":"/w"})");
  model::Group group;
  model::Job cancelled, failed;
  cancelled.status = failed.status = model::ItemStatus::Completed;
  cancelled.conclusion = model::ItemConclusion::Cancelled;
  failed.conclusion = model::ItemConclusion::Failure;
  group.jobs = {cancelled, failed};
  r.tree.groups.push_back(group);
  r.state = wire::RunState::Done;
  r.conclusion = wire::Conclusion::Failure;
  auto ev = std::get<RunEvent::Run>(run_event_of(r).value);
  // A cancelled job counts as completed but not as failed, so two finished jobs give one failure.
  EXPECT_EQ(ev.jobs, (reply::JobCounts{2, 2, 1}));
  EXPECT_NE(event_text(run_event_of(r)).find(R"("conclusion":"failure")"), std::string::npos);
}

TEST(Feed, APublicationWithoutWatchersIsDroppedAndLateWatchersStartFresh) {
  Feed feed;
  feed.publish(record("before"));
  auto rx = feed.subscribe();
  feed.publish(record("after"));
  EXPECT_NE(next_text(rx).find(R"("run":"after")"), std::string::npos);
}

TEST(Feed, ALaggingWatcherIsToldWhatItMissedAndTheOtherIsNotAffected) {
  Feed feed;
  auto slow = feed.subscribe();
  for (int i = 0; i < 10; ++i) feed.publish(record("r" + std::to_string(i)));
  auto late = feed.subscribe();
  for (int i = 10; i < 1030; ++i) feed.publish(record("r" + std::to_string(i)));
  // The slow watcher was sent 1030 events and keeps the newest 1024, so r0 to r5 are lost and r6
  // is the next one it reads.
  EXPECT_EQ(next_text(slow), R"({"type":"resync","skipped":6})");
  EXPECT_NE(next_text(slow).find(R"("run":"r6")"), std::string::npos);
  EXPECT_NE(next_text(late).find(R"("run":"r10")"), std::string::npos);  // 1020 behind: no lag
}

}  // namespace
}  // namespace vorn_service::ci::events
