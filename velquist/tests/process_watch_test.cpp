/*
 * Checks the watch machinery from matching to delivery. Hand-made process events first go through
 * selector_matches in a table, then through ProcessWatchEmitter, whose output is read back from a
 * channel the test owns, so that limits, a full channel and a closed reader can each be set up
 * exactly. A later test starts a real shell and lets descendant_monitor feed an observer and a
 * watch at once. The remaining tests cover which categories an ObserverEmitter reports and a start
 * with no interested receiver.
 */
#include "velquist/process_watch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "velquist/descendant_monitor.hpp"
#include "velquist/platform/descendant_monitor.hpp"

extern char** environ;

namespace velquist {
namespace {

using namespace std::chrono_literals;
using vorn_base::sync::channel;

// Builds an event by hand. The pid is made up and belongs to no process these tests start; none of
// the tests using this helper compares it.
ProcessEvent event(ProcessEvent::Kind kind, std::optional<std::string> path = std::nullopt) {
  ProcessEvent e;
  e.kind = kind;
  e.pid = 4242;
  e.path = std::move(path);
  return e;
}

// Leaves the code, signal and failure filters unset, so as it stands it matches on the kind alone;
// the match table narrows copies of it one field at a time.
WatchSelector exit_selector() {
  WatchSelector s;
  s.kind = WatchSelector::Kind::Exit;
  return s;
}

TEST(WatchSelector, MatchTable) {
  WatchSelector spawn;
  // The initializers are positional and so depend on the field order of WatchSelector: the second
  // is the name, compared with the last path component, and the third is the full path.
  WatchSelector exec_sh{WatchSelector::Kind::Exec, "sh", std::nullopt, std::nullopt, std::nullopt, false};
  WatchSelector exec_path{WatchSelector::Kind::Exec, std::nullopt, "/bin/sh", std::nullopt, std::nullopt, false};
  auto exit_code_3 = exit_selector();
  exit_code_3.exit_code = 3;
  // An exit status keeps only the low eight bits, so a program that exits with -1 is seen as 255;
  // the table expects this selector to match 255 and not 1.
  auto exit_minus_one = exit_selector();
  exit_minus_one.exit_code = -1;
  auto exit_failures = exit_selector();
  exit_failures.failures_only = true;
  auto exit_sig9 = exit_selector();
  exit_sig9.signal = 9;

  // With both arguments empty this stands for an inferred exit, where neither code nor signal is
  // known; a selector that asks for a code must then not match.
  auto exit_with = [](std::optional<int> code, std::optional<int> sig) {
    auto e = event(ProcessEvent::Kind::Exit, "/bin/sh");
    e.exit_code = code;
    e.signal = sig;
    return e;
  };
  struct Case {
    const char* name;
    // A reference, so the selectors have to be locals declared before the table and outlive it.
    const WatchSelector& s;
    ProcessEvent e;
    bool match;
  } cases[] = {
      {"spawn matches spawn", spawn, event(ProcessEvent::Kind::Spawn), true},
      {"spawn ignores exec", spawn, event(ProcessEvent::Kind::Exec, "/bin/sh"), false},
      {"exec name sh matches /bin/sh", exec_sh, event(ProcessEvent::Kind::Exec, "/bin/sh"), true},
      {"exec name sh ignores /bin/bash", exec_sh, event(ProcessEvent::Kind::Exec, "/bin/bash"), false},
      {"exec name needs a path", exec_sh, event(ProcessEvent::Kind::Exec), false},
      {"exec full path by components", exec_path, event(ProcessEvent::Kind::Exec, "/bin//sh"), true},
      {"exec full path differs", exec_path, event(ProcessEvent::Kind::Exec, "/usr/bin/sh"), false},
      {"inferred exit never matches a code", exit_code_3, exit_with(std::nullopt, std::nullopt), false},
      {"exit code equal", exit_code_3, exit_with(3, std::nullopt), true},
      {"exit -1 matches 255", exit_minus_one, exit_with(255, std::nullopt), true},
      {"exit -1 ignores 1", exit_minus_one, exit_with(1, std::nullopt), false},
      {"failures only: zero", exit_failures, exit_with(0, std::nullopt), false},
      {"failures only: signal", exit_failures, exit_with(std::nullopt, 15), true},
      {"signal equal", exit_sig9, exit_with(std::nullopt, 9), true},
      {"signal differs", exit_sig9, exit_with(std::nullopt, 15), false},
  };
  for (const auto& c : cases) EXPECT_EQ(selector_matches(c.s, c.e), c.match) << c.name;
}

// Without a maximum the watch keeps matching for as long as events come.
ProcessWatch watch_of(WatchSelector s, std::optional<std::uint64_t> max = std::nullopt) {
  ProcessWatch w;
  w.selector = s;
  w.max_matches = max;
  w.label = "test";
  return w;
}

// Five spawn events meet two watches, yet two deliveries come out: the first watch stops at its
// maximum of 1, and the second may not match again for an hour. Both ask for a dump that an
// inferred event cannot supply, so each match carries an error text in its place.
TEST(ProcessWatchEmitter, MaximumAndIntervalLimitMatchesAndDumpsExplainThemselves) {
  auto [tx, rx] = channel<PendingDelivery>(64);
  auto once = watch_of(WatchSelector{}, 1);
  once.dump = DumpRequest{std::nullopt, 0, DumpRequest::Capture::OwnerAllThreads};
  auto spaced = watch_of(WatchSelector{});
  spaced.min_interval = std::chrono::hours(1);
  spaced.dump = DumpRequest{std::nullopt, 0, DumpRequest::Capture::Origin};
  ProcessWatchEmitter emitter(std::move(tx), {once, spaced}, "label", 1);
  for (int i = 0; i < 5; ++i) emitter.emit_inferred_event(event(ProcessEvent::Kind::Spawn));
  std::vector<std::string> dumps;
  while (auto d = rx.try_recv()) {
    auto& m = std::get<std::unique_ptr<PendingMatch>>(d->item);
    ASSERT_TRUE(m->dump.has_value());
    dumps.push_back(m->dump->error());
  }
  // The order follows the watch list, since the first event matches both watches in turn.
  EXPECT_EQ(dumps, (std::vector<std::string>{kOwnerCaptureUnavailable, kOriginCaptureNeedsExact}));
}

// With room for one delivery, the first spawn fills the channel and the second becomes the held
// overflow. The third and fourth spawns and the two losses only raise its count, giving 2 + 2 = 4.
TEST(ProcessWatchEmitter, FullChannelHoldsOneOverflowThatCountsTheRest) {
  auto [tx, rx] = channel<PendingDelivery>(1);
  ProcessWatchEmitter emitter(std::move(tx), {watch_of(WatchSelector{})}, "label", 1);
  for (int i = 0; i < 4; ++i) emitter.emit_inferred_event(event(ProcessEvent::Kind::Spawn));
  emitter.queue_delivery(PendingDelivery{PendingLoss{event(ProcessEvent::Kind::Lost), "tracer lost events"}});
  emitter.queue_delivery(PendingDelivery{PendingLoss{event(ProcessEvent::Kind::Lost), "tracer lost events"}});
  auto overflow = emitter.pending_overflow();
  ASSERT_TRUE(overflow.has_value());
  EXPECT_EQ(overflow->record.kind, ProcessWatchRecord::Kind::Loss);
  EXPECT_EQ(overflow->record.reasons, std::vector<std::string>{kDeliveryOverflowReason});
  EXPECT_EQ(overflow->lost_after, 4u);  // two matches and two losses after the first that did not fit
  // Two losses gave the same reason, which is listed once although both are counted.
  EXPECT_EQ(overflow->loss_reasons, std::vector<std::string>{"tracer lost events"});
  EXPECT_TRUE(emitter.log().empty());
  EXPECT_TRUE(rx.try_recv().has_value());  // the one that fitted
}

// Closing the receiver first makes every delivery fail, so each match ends up in the log as a
// loss. One event more than the capacity is sent: the log keeps the oldest records, sequence 1 up
// to the capacity, and the newest is counted as dropped.
TEST(ProcessWatchEmitter, WithoutAReaderDeliveriesBecomeLossRecordsInACappedLog) {
  auto [tx, rx] = channel<PendingDelivery>(1);
  rx.close();
  ProcessWatchEmitter emitter(std::move(tx), {watch_of(WatchSelector{})}, "label", 1);
  for (std::size_t i = 0; i < kProcessWatchLogCapacity; ++i) emitter.emit_inferred_event(event(ProcessEvent::Kind::Spawn));
  EXPECT_EQ(emitter.dropped(), 0u);
  emitter.emit_inferred_event(event(ProcessEvent::Kind::Spawn));
  auto log = emitter.log();
  ASSERT_EQ(log.size(), kProcessWatchLogCapacity);
  EXPECT_EQ(emitter.dropped(), 1u);
  EXPECT_EQ(log.front().sequence, 1u);
  EXPECT_EQ(log.back().sequence, kProcessWatchLogCapacity);
  EXPECT_EQ(log.back().kind, ProcessWatchRecord::Kind::Loss);
  emitter.close_log();
  // The log was full before it was closed, so finding it empty shows both that closing discards
  // the records and that a later push adds none.
  emitter.push_match(ProcessWatchRecord{});
  EXPECT_TRUE(emitter.log().empty());
}

TEST(DescendantMonitorStart, ObserverAndWatchHearOfARealGrandchild) {
  pid_t root = -1;
  // The trailing true keeps the shell from replacing itself with sleep, so sleep runs as a child
  // of root. As true is a shell builtin it adds no process, which is why one start and one exit
  // are expected.
  const char* argv[] = {"/bin/sh", "-c", "sleep 1; true", nullptr};
  ASSERT_EQ(::posix_spawn(&root, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  auto [obs_tx, obs_rx] = channel<ObserverEvent>(64);
  std::optional<ObserverEmitter> observer(std::in_place, std::move(obs_tx),
                                          std::vector<std::uint8_t>{kObserverCategoryDescendants});
  auto [watch_tx, watch_rx] = channel<PendingDelivery>(64);
  auto watch = std::make_shared<ProcessWatchEmitter>(
      std::move(watch_tx), std::vector<ProcessWatch>{watch_of(WatchSelector{}), watch_of(exit_selector())}, "w", 1);
  // Called while the shell is still running; the one-second sleep gives the monitor time to see
  // the child before it goes.
  descendant_monitor::start(root, observer, watch);

  ASSERT_EQ(::waitpid(root, nullptr, 0), root);
  // try_recv does not wait, so the channels are drained only after the watch reports that it has
  // finished; reading sooner could miss the exit.
  ASSERT_TRUE(watch->wait_finished(20s));
  std::vector<ObserverEvent> seen;
  while (auto e = obs_rx.try_recv()) seen.push_back(*e);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, ObserverEvent::Kind::DescendantStarted);
  EXPECT_EQ(seen[0].parent_pid, std::optional<pid_t>(root));
  EXPECT_EQ(seen[0].category, kObserverCategoryDescendants);
  EXPECT_EQ(seen[1].kind, ObserverEvent::Kind::DescendantExited);
  EXPECT_EQ(seen[1].pid, seen[0].pid);
  std::vector<ProcessEvent::Kind> kinds;
  while (auto d = watch_rx.try_recv()) kinds.push_back(std::get<std::unique_ptr<PendingMatch>>(d->item)->event.kind);
  // Each of the two watches picks one event, the first the spawn and the second the exit.
  EXPECT_EQ(kinds, (std::vector<ProcessEvent::Kind>{ProcessEvent::Kind::Spawn, ProcessEvent::Kind::Exit}));
}

// Both emitters send into the same channel, so the final empty read proves that the one without
// the life category stayed silent.
TEST(ObserverEmitter, ReportsOnlySubscribedCategories) {
  auto [tx, rx] = channel<ObserverEvent>(8);
  ObserverEmitter life(tx, {kObserverCategoryLife});
  ObserverEmitter descendants_only(tx, {kObserverCategoryDescendants});
  life.emit_started(10);
  life.emit_exited(10, -9);
  descendants_only.emit_started(11);
  // The declarators are evaluated left to right, so a holds the earlier event.
  auto a = rx.try_recv(), b = rx.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, ObserverEvent::Kind::Started);
  EXPECT_EQ(b->kind, ObserverEvent::Kind::Exited);
  EXPECT_EQ(b->exit_code, std::optional<std::int32_t>(-9));
  EXPECT_GT(a->time_ms, 0u);
  EXPECT_FALSE(rx.try_recv().has_value());
}

// The observer lacks the descendants category and the watch is null, so nobody would hear of a
// descendant. The sender is default-constructed with no channel made for it, and the observer's
// stop flag must still be unset afterwards.
TEST(DescendantMonitorStart, NothingToReportToStartsNothing) {
  std::optional<ObserverEmitter> unsubscribed(std::in_place, vorn_base::sync::Sender<ObserverEvent>(),
                                              std::vector<std::uint8_t>{kObserverCategoryLife});
  descendant_monitor::start(::getpid(), unsubscribed, nullptr);
  EXPECT_FALSE(unsubscribed->stop()->is_stopped());
}

}  // namespace
}  // namespace velquist
