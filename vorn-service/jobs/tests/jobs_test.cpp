// The job table, its log ring, the request digests and the jobs view.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vorn_service/job_api.hpp"
#include "vorn_service/job_log.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_service/jobs.hpp"
#include "vorn_service/runners.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_test/support.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_service::jobs::Instant;
using vorn_service::jobs::Job;
using vorn_service::jobs::JobClass;
using vorn_service::jobs::Jobs;
using vorn_service::jobs::JobsError;
using vorn_service::jobs::JobState;
using vorn_service::jobs::Submission;
using vorn_service::jobs::WallTime;
namespace executors = vorn_service::executors;
namespace job_support = vorn_service::job_support;

// A table whose clocks the test moves.
struct Clocked {
  // Returned by the table's monotonic clock. Tests age leases and activity by adding to it, so
  // nothing has to sleep.
  Instant mono = std::chrono::steady_clock::now();
  // Kept apart from the monotonic value so a test can move one clock alone: lease tests advance
  // only the other one, while the retention test advances only this one.
  WallTime wall = std::chrono::system_clock::now();
  Jobs jobs;
  // The table is taken by value, so a test can pass one with its own slot policy. The clocks are
  // replaced here, before any job is submitted, so job times come from the fields above.
  explicit Clocked(Jobs table = Jobs()) : jobs(std::move(table)) {
    vorn_service::jobs::Clocks clocks;
    clocks.monotonic = [this] { return mono; };
    clocks.wall = [this] { return wall; };
    jobs.set_clocks(std::move(clocks));
  }
  // The clock closures hold this object's address. A copy would carry closures that still read the
  // original's fields, so copying is ruled out, and with it the implicit move.
  Clocked(const Clocked&) = delete;
  // Dereferences the lookup without a check, so use it only for ids the table still holds. A
  // finished job that retention has dropped needs find instead.
  JobState state(std::uint64_t id) const { return jobs.find(id)->state; }
};

// A refused submission makes value() throw, which fails the test at that point instead of letting
// a made-up id reach later checks. The submission kind is dropped.
std::uint64_t id_of(const std::expected<Submission, JobsError>& s) { return s.value().id; }

TEST(JobTable, EqualDigestIsAnsweredWithTheJobUntilItIsCancelling) {
  Clocked t;
  auto first = t.jobs.submit("/ws", "setup-ensure", "d1");
  ASSERT_EQ(first->kind, Submission::Kind::Started);
  // While it runs.
  EXPECT_EQ(t.jobs.submit("/ws", "setup-ensure", "d1"), (Submission{Submission::Kind::Existing, first->id}));
  // While it waits: a second lane-mate keeps the first queued.
  auto other = t.jobs.submit("/other", "setup-ensure", "x");
  // The default table runs one control job at a time, so a job from an unrelated workspace still
  // has to wait for the first.
  ASSERT_EQ(other->kind, Submission::Kind::Queued);
  EXPECT_EQ(t.jobs.submit("/other", "setup-ensure", "x"), (Submission{Submission::Kind::Existing, other->id}));
  // Once cancelling, an equal submission waits behind it as a new job.
  ASSERT_TRUE(t.jobs.cancel(first->id));
  // One cancel on a running job only asks it to stop. It has not ended yet, which is why the
  // resubmission below is queued rather than started.
  EXPECT_EQ(t.state(first->id), JobState::Cancelling);
  auto again = t.jobs.submit("/ws", "setup-ensure", "d1");
  EXPECT_EQ(again->kind, Submission::Kind::Queued);
  // A new id shows that a cancelling job no longer matches by digest. Otherwise the caller would
  // be handed a job that is already on its way to being cancelled.
  EXPECT_NE(again->id, first->id);
  // Pending ones de-duplicate too.
  EXPECT_EQ(t.jobs.submit("/ws", "setup-ensure", "d1"), (Submission{Submission::Kind::Existing, again->id}));
}

TEST(JobTable, LatestSubmissionSupersedesTheWaitingOne) {
  // The arguments are runner slots, then control slots. With four control slots free, the waiting
  // below can only come from the shared workspace and key.
  Clocked t(Jobs::with_policy(1, 4));
  auto a = id_of(t.jobs.submit("/ws", "k", "a"));
  auto b = id_of(t.jobs.submit("/ws", "k", "b"));
  // One waiting job is kept per workspace and key here: c takes the place of b, which ends without
  // ever having run.
  auto c = id_of(t.jobs.submit("/ws", "k", "c"));
  EXPECT_EQ(t.state(a), JobState::Running);
  EXPECT_EQ(t.state(b), JobState::Superseded);
  EXPECT_EQ(t.jobs.find(b)->error, "superseded");
  EXPECT_EQ(t.state(c), JobState::Queued);
  // Strictly one after another, though the lane has room.
  EXPECT_EQ(t.jobs.load()[JobClass::Control].running, 1u);
  // The flag says whether the work succeeded, and the text is the error for a failure. Settling
  // also starts the next waiting job within the same call, so c is already running below.
  ASSERT_TRUE(t.jobs.settle_with_error(a, true, ""));
  EXPECT_EQ(t.state(a), JobState::Succeeded);
  EXPECT_EQ(t.state(c), JobState::Running);
  // Ids appear in the order the jobs started. The superseded b is missing because it never did.
  EXPECT_EQ(t.jobs.take_started(), (std::vector<std::uint64_t>{a, c}));
}

// Tasks of one key are separate work: each waits its turn in submission
// order, and only a later submission of the same task replaces a waiting one.
TEST(JobTable, TasksOfOneKeyRunInSubmissionOrderAndOnlyTheSameTaskSupersedes) {
  // Four runner slots, so capacity never explains why a task waits in this test.
  Clocked t(Jobs::with_policy(4, 1));
  auto task = [&](std::string name, std::string digest) {
    // The last argument names the task inside the shared key. It decides which waiting job a
    // submission may replace, while the digest decides whether the two are equal.
    return id_of(t.jobs.submit_class("/ws", "manifest-app-task:app", std::move(digest), JobClass::Runner,
                                     "task:" + name));
  };
  const auto slow = task("slow", "s1");
  const auto hello = task("hello", "h1");
  const auto fail = task("fail", "f1");
  EXPECT_EQ(t.state(slow), JobState::Running);
  EXPECT_EQ(t.state(hello), JobState::Queued);
  EXPECT_EQ(t.state(fail), JobState::Queued);
  // An equal submission of a waiting task is that task.
  EXPECT_EQ(task("hello", "h1"), hello);
  // A different submission of a waiting task replaces it and waits last.
  const auto hello_again = task("hello", "h2");
  // Only the job with the same task name gives way. The fail task sits in the same key with a
  // different name and keeps its place.
  EXPECT_EQ(t.state(hello), JobState::Superseded);
  EXPECT_EQ(t.state(fail), JobState::Queued);
  // One after another, though the lane has room, in submission order.
  EXPECT_EQ(t.jobs.load()[JobClass::Runner].running, 1u);
  ASSERT_TRUE(t.jobs.settle_with_error(slow, true, ""));
  EXPECT_EQ(t.state(fail), JobState::Running);
  // The resubmitted task lost its old place: hello was ahead of fail, but its replacement went to
  // the back, so the order is now slow, fail, hello_again.
  EXPECT_EQ(t.state(hello_again), JobState::Queued);
  // A waiting task that is cancelled leaves the others their place.
  const auto third = task("third", "t1");
  ASSERT_TRUE(t.jobs.cancel(hello_again));
  // A failed job releases the key just as a successful one does, so one failing task does not stop
  // those behind it.
  ASSERT_TRUE(t.jobs.settle_with_error(fail, false, "exit 1"));
  EXPECT_EQ(t.state(third), JobState::Running);
  ASSERT_TRUE(t.jobs.settle_with_error(third, true, ""));
  EXPECT_EQ(t.jobs.take_started(), (std::vector<std::uint64_t>{slow, fail, third}));
  // The pair is queued, then running. Zeros in both show that the cancelled and superseded tasks
  // left nothing behind in the lane's counts.
  EXPECT_TRUE(t.jobs.load()[JobClass::Runner] == (vorn_service::jobs::LaneLoad{0, 0}));
}

// The ring gives a live follower room up to the first line it has not read;
// without a live follower (none, lapsed, the job not running) the ring's own
// bound applies.
TEST(JobTable, ALiveFollowerHoldsBackWhatTheRingWouldDropUnread) {
  // Two runner slots let both jobs run at once, so they differ only in that one of them has a
  // lease.
  Clocked t(Jobs::with_policy(2, 1));
  const auto followed = id_of(t.jobs.submit_class("/ws", "task", "d", JobClass::Runner));
  const auto alone = id_of(t.jobs.submit_class("/other", "task", "d", JobClass::Runner));
  t.jobs.lease(followed, 10s, t.mono);
  const std::size_t ring = t.jobs.log_capacity();
  // Nothing has been logged yet, so the room equals the whole ring.
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), ring);
  EXPECT_EQ(t.jobs.unread_room(alone, t.mono), std::nullopt);
  // The result is an expected value, so the check passes for cursor 0 too: it tests that the line
  // was accepted, not that the cursor is nonzero.
  for (std::size_t i = 0; i < ring - 10; ++i) ASSERT_TRUE(t.jobs.log(followed, "[stdout] x\n"));
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), 10u);
  // Reading from cursor 100 frees a hundred lines of room.
  t.jobs.note_read(followed, 100);
  // With ring - 10 lines written and the first 100 read, ring - 110 are unread, which leaves 110.
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), 110u);
  // An older cursor read later takes nothing back.
  t.jobs.note_read(followed, 5);
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), 110u);
  for (std::size_t i = 0; i < 110; ++i) ASSERT_TRUE(t.jobs.log(followed, "[stdout] x\n"));
  // Zero and no value mean different things: zero says a live follower still needs every retained
  // line, no value says no follower limits the ring.
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), 0u);
  EXPECT_EQ(t.jobs.find(followed)->retained_from(), 100u);
  // A follower that stops polling holds nothing back once its lease lapses.
  t.mono += 11s;
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), std::nullopt);
  t.jobs.touch(followed, t.mono);
  // A poll revives the lapsed lease while the job is still running. The ring is still full of
  // unread lines, so the room comes back as 0, not as a fresh ring.
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), 0u);
  // Nor does a job that is being cancelled.
  ASSERT_TRUE(t.jobs.cancel(followed));
  EXPECT_EQ(t.jobs.unread_room(followed, t.mono), std::nullopt);
}

TEST(JobTable, WorkspacesTakeTurnsAfterTheLastServed) {
  Clocked t;
  // Submitted first, so it takes the only control slot at once and makes "/b" the last workspace
  // served.
  auto b = id_of(t.jobs.submit("/b", "k", "1"));
  auto a = id_of(t.jobs.submit("/a", "k", "1"));
  auto c = id_of(t.jobs.submit("/c", "k", "1"));
  ASSERT_EQ(t.state(b), JobState::Running);
  ASSERT_TRUE(t.jobs.settle_with_error(b, true, ""));
  // "/c" comes after the last served "/b", though "/a" waited longer.
  EXPECT_EQ(t.state(c), JobState::Running);
  EXPECT_EQ(t.state(a), JobState::Queued);
  ASSERT_TRUE(t.jobs.settle_with_error(c, false, "boom"));
  EXPECT_EQ(t.jobs.find(c)->error, "boom");
  // After "/c" no later workspace is waiting, so the turn wraps round to "/a". A failed job passes
  // the turn on like any other.
  EXPECT_EQ(t.state(a), JobState::Running);
}

TEST(JobTable, RunnerSlotIsHeldUntilTheJobIsTerminal) {
  // The three jobs below have different keys, so only the two runner slots hold the third one
  // back.
  Clocked t(Jobs::with_policy(2, 1));
  auto a = id_of(t.jobs.submit_class("/ws", "t1", "d", JobClass::Runner));
  auto b = id_of(t.jobs.submit_class("/ws", "t2", "d", JobClass::Runner));
  auto c = id_of(t.jobs.submit_class("/ws", "t3", "d", JobClass::Runner));
  EXPECT_EQ(t.jobs.find(a)->slot, 0u);
  EXPECT_EQ(t.jobs.find(b)->slot, 1u);
  EXPECT_EQ(t.state(c), JobState::Queued);
  // A control job never takes a runner slot.
  auto control = id_of(t.jobs.submit("/ws", "ctl", "d"));
  EXPECT_FALSE(t.jobs.find(control)->slot);

  ASSERT_TRUE(t.jobs.cancel(a));
  EXPECT_EQ(t.state(a), JobState::Cancelling);
  // A cancelling job has not ended, so it keeps its slot. Giving the slot to c now would put two
  // unfinished jobs in it.
  EXPECT_EQ(t.jobs.find(a)->slot, 0u);
  EXPECT_EQ(t.state(c), JobState::Queued);
  // A cancelled job's outcome is Cancelled whatever the executor said.
  ASSERT_TRUE(t.jobs.settle_with_error(a, false, "executor failed"));
  EXPECT_EQ(t.state(a), JobState::Cancelled);
  // The executor's failure text is discarded along with its verdict: a cancelled job that is
  // settled carries no error.
  EXPECT_FALSE(t.jobs.find(a)->error);
  EXPECT_FALSE(t.jobs.find(a)->slot);
  EXPECT_EQ(t.jobs.find(c)->slot, 0u);
  // The slot table maps a slot number to the job that holds it, and must agree with the slot
  // stored on the job.
  EXPECT_EQ(t.jobs.slots()[0], c);
  // An outcome is final. A second settle is refused, so a late success report cannot turn a
  // cancelled job into a succeeded one.
  EXPECT_EQ(t.jobs.settle_with_error(a, true, ""), std::unexpected(JobsError::Finished));
}

// A running job is finished by a second cancel, or by one cancel_now: it
// ends Cancelled, frees its slot for the waiting job, and the same call
// then finds it finished.
TEST(JobTable, SecondCancelOrOneCancelNowFinishesARunningJobAndFreesItsSlot) {
  using Cancel = std::expected<void, JobsError> (Jobs::*)(vorn_service::jobs::JobId);
  // Holds a member pointer and how often to call it, so both ways of finishing a job go through
  // the same checks.
  struct Case {
    const char* name;
    Cancel cancel;
    int calls;
  };
  const Case cases[] = {{"cancel twice", &Jobs::cancel, 2}, {"cancel_now once", &Jobs::cancel_now, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked t;
    auto a = id_of(t.jobs.submit_class("/ws", "t", "d", JobClass::Runner));
    auto b = id_of(t.jobs.submit_class("/ws", "u", "d", JobClass::Runner));
    ASSERT_EQ(t.state(a), JobState::Running);
    for (int i = 0; i < c.calls; ++i) ASSERT_TRUE((t.jobs.*c.cancel)(a));
    EXPECT_EQ(t.state(a), JobState::Cancelled);
    // A job finished by cancelling alone gets this error text, unlike a cancelling job that its
    // executor settles, whose error stays empty.
    EXPECT_EQ(t.jobs.find(a)->error, "cancelled");
    // The default table has one runner slot, so b can only have slot 0 if the last cancel call
    // both freed it and handed it on.
    EXPECT_EQ(t.jobs.find(b)->slot, 0u);
    EXPECT_EQ((t.jobs.*c.cancel)(a), std::unexpected(JobsError::Finished));
    EXPECT_EQ((t.jobs.*c.cancel)(99), std::unexpected(JobsError::NoSuchJob));
  }
}

TEST(JobTable, FollowLeaseDefersAndExpiresAQueuedJob) {
  Clocked t;
  auto blocker = id_of(t.jobs.submit("/a", "k", "d"));
  auto follow = id_of(t.jobs.submit("/b", "k", "d"));
  t.jobs.lease(follow, 10s, t.mono);
  t.jobs.lease(follow, 20s, t.mono);  // the shorter lease is kept
  EXPECT_EQ(t.jobs.lease_of(follow)->ttl, 10s);

  // More than half the lease without a poll: it stays queued when a slot frees.
  t.mono += 6s;
  // Six seconds is over half of the 10 second lease, so the freed slot is left unused rather than
  // spent on a client that may be gone.
  ASSERT_TRUE(t.jobs.settle_with_error(blocker, true, ""));
  EXPECT_EQ(t.state(follow), JobState::Queued);
  // A poll starts it.
  t.jobs.touch(follow, t.mono);
  // The poll itself starts the deferred job. No settle or submission is needed in between to make
  // the table look at its queue again.
  EXPECT_EQ(t.state(follow), JobState::Running);
  EXPECT_TRUE(t.jobs.expired_leases(t.mono).empty());
  t.mono += 11s;
  // Eleven seconds since the last poll exceeds the 10 second lease. The call only reports the id;
  // the job keeps running until the caller cancels it.
  EXPECT_EQ(t.jobs.expired_leases(t.mono), (std::vector<std::uint64_t>{follow}));
  // Cancelling jobs are not reported again.
  ASSERT_TRUE(t.jobs.cancel(follow));
  EXPECT_TRUE(t.jobs.expired_leases(t.mono).empty());

  // A queued job whose whole lease lapses is cancelled when it is reached.
  auto runner = id_of(t.jobs.submit("/c", "k", "d"));
  // Queued behind the runner job, which itself waits because the cancelling follow job still holds
  // the single control slot.
  auto lapsed = id_of(t.jobs.submit("/d", "k", "d"));
  t.jobs.lease(lapsed, 4s, t.mono);
  t.mono += 5s;
  // This second cancel finishes the follow job and frees the slot for the runner job, which can
  // then be settled on the next line.
  ASSERT_TRUE(t.jobs.cancel(follow));
  ASSERT_TRUE(t.jobs.settle_with_error(runner, true, ""));
  // Five seconds without a poll exceeds the whole 4 second lease, so the job is cancelled when its
  // turn comes. Between half and the whole lease it would only have been deferred.
  EXPECT_EQ(t.state(lapsed), JobState::Cancelled);
  EXPECT_EQ(t.jobs.find(lapsed)->error, "cancelled");
  auto page = t.jobs.log_page(lapsed, 0, 10);
  // The error says no more than "cancelled", so the reason is written to the job's own log, where
  // a returning client can read it.
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0].line,
            "[vorn] cancelling: the client following this job stopped polling before it started");

  // A lease on a finished job does nothing.
  t.jobs.lease(lapsed, 1s, t.mono);
  EXPECT_FALSE(t.jobs.lease_of(lapsed));
}

TEST(JobTable, FinishedJobsStayVisibleForTheRetentionTime) {
  Clocked t(Jobs::with_policy(1, 1));
  std::vector<std::uint64_t> ids;
  // One more finished job than the 256 the table keeps regardless of age.
  for (int i = 0; i < 257; ++i) {
    auto id = id_of(t.jobs.submit("/ws", "k" + std::to_string(i), "d"));
    ASSERT_TRUE(t.jobs.settle_with_error(id, true, ""));
    ids.push_back(id);
  }
  // The oldest job is over the count bound but still young. Both conditions have to hold before a
  // finished job is dropped.
  EXPECT_TRUE(t.jobs.find(ids.front()));
  // Only the wall clock moves, so the age of a finished job is measured in wall time.
  t.wall += 600s;
  auto next = id_of(t.jobs.submit("/ws", "last", "d"));
  // This makes 258 finished jobs, two over the bound of 256, so exactly the two oldest go.
  ASSERT_TRUE(t.jobs.settle_with_error(next, true, ""));
  EXPECT_FALSE(t.jobs.find(ids[0]));
  EXPECT_FALSE(t.jobs.find(ids[1]));  // both over the bound and old enough
  // As old as the two that were dropped, but the table is back at its bound, so age alone does not
  // remove it.
  EXPECT_TRUE(t.jobs.find(ids[2]));
  EXPECT_EQ(t.jobs.job(ids[0]), std::unexpected(JobsError::NoSuchJob));
}

TEST(JobTable, CloseCancelsQueuedJobsAndRefusesSubmissions) {
  Clocked t;
  auto running = id_of(t.jobs.submit("/a", "k", "d"));
  auto queued = id_of(t.jobs.submit("/b", "k", "d"));
  // Shares its workspace and key with the running job, so it waits behind that job rather than for
  // a free slot. Closing has to reach both kinds of waiting job.
  auto pending = id_of(t.jobs.submit("/a", "k", "e"));
  t.jobs.close();
  // Closing does not touch running work. Its executor can still settle the job afterwards, as the
  // end of the test does.
  EXPECT_EQ(t.state(running), JobState::Running);
  for (auto id : {queued, pending}) {
    EXPECT_EQ(t.state(id), JobState::Cancelled);
    EXPECT_EQ(t.jobs.find(id)->error, "daemon stopping");
  }
  EXPECT_EQ(t.jobs.submit("/c", "k", "d"), std::unexpected(JobsError::Closed));
  ASSERT_TRUE(t.jobs.settle_with_error(running, true, ""));
  EXPECT_TRUE(t.jobs.take_started() == std::vector<std::uint64_t>{running});
}

TEST(JobTable, PolicyLoadAndSnapshot) {
  // Zero slots are raised to one in both lanes, since a lane without slots could never run a job.
  Jobs zero = Jobs::with_policy(0, 0);
  EXPECT_EQ(zero.runner_slots(), 1u);
  EXPECT_EQ(zero.control_slots(), 1u);
  EXPECT_EQ(zero.slots().size(), 1u);

  Clocked t;
  auto a = id_of(t.jobs.submit("/a", "k", "d"));
  auto waiting = id_of(t.jobs.submit("/a", "k", "e"));  // pending behind a
  auto r = id_of(t.jobs.submit_class("/a", "t", "d", JobClass::Runner));
  auto done = id_of(t.jobs.submit_class("/b", "t", "d", JobClass::Runner));
  // Cancelling a queued job ends it at once, with no cancelling state in between, because there is
  // no running work to wait for.
  ASSERT_TRUE(t.jobs.cancel(done));
  auto load = t.jobs.load();
  // Counts are queued, then running. The job waiting behind its own key counts as queued here,
  // just like one waiting for a slot.
  EXPECT_EQ(load[JobClass::Control], (vorn_service::jobs::LaneLoad{1, 1}));
  EXPECT_EQ(load[JobClass::Runner], (vorn_service::jobs::LaneLoad{0, 1}));
  // Without a line in the log, the check that the snapshot leaves lines out would pass for the
  // wrong reason.
  ASSERT_TRUE(t.jobs.log(a, "line"));
  auto snap = t.jobs.snapshot(5);
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0].id, a);
  EXPECT_EQ(snap[1].id, waiting);
  EXPECT_EQ(snap[2].id, r);
  EXPECT_EQ(snap[3].id, done);
  EXPECT_EQ(snap[0].log.size(), 0u);  // summaries carry no lines
}

// ---- the log ring ---------------------------------------------------------------

TEST(JobLog, RingDropsTheOldestAndPagesReportTheGap) {
  Clocked t;
  auto id = id_of(t.jobs.submit("/ws", "k", "d"));
  // Logging returns the cursor given to the line. Cursors count from 0 for each job.
  EXPECT_EQ(t.jobs.log(id, "first"), 0u);
  for (int i = 1; i < 6000; ++i) ASSERT_TRUE(t.jobs.log(id, "line " + std::to_string(i)));
  auto page = t.jobs.log_page(id, 0, 1000).value();
  EXPECT_TRUE(page.gap);
  EXPECT_EQ(page.retained_from, 1000u);
  // The page stops at 256 records although 1000 were requested.
  ASSERT_EQ(page.records.size(), 256u);
  EXPECT_EQ(page.records.front().cursor, 1000u);
  EXPECT_EQ(page.records.front().line, "line 1000");
  // The first cursor not in the page: 1000 + 256. Passing it back continues without a gap or a
  // repeated line.
  EXPECT_EQ(page.next, 1256u);
  auto following = t.jobs.log_page(id, page.next, 10).value();
  EXPECT_FALSE(following.gap);
  EXPECT_EQ(following.records.front().cursor, 1256u);

  struct Case {
    std::uint64_t after, limit;
    std::size_t records;
    std::uint64_t next;
  };
  // A reader at the end, or past it, gets its own cursor back. A limit of 0 returns no lines but
  // still moves a reader at 0 up to 1000, the oldest line kept.
  for (const Case& c : {Case{6000, 10, 0, 6000}, Case{7000, 10, 0, 7000}, Case{0, 0, 0, 1000}, Case{5990, 10, 10, 6000},
                        Case{3000, 1, 1, 3001}}) {
    auto p = t.jobs.log_page(id, c.after, c.limit).value();
    EXPECT_EQ(p.records.size(), c.records) << c.after << "/" << c.limit;
    EXPECT_EQ(p.next, c.next) << c.after << "/" << c.limit;
  }
  EXPECT_EQ(t.jobs.log_page(77, 0, 1), std::unexpected(JobsError::NoSuchJob));
}

TEST(JobLog, PagesAreBoundedByBytesAndLinesByLength) {
  Clocked t;
  auto id = id_of(t.jobs.submit("/ws", "k", "d"));
  const std::string full(2048, 'x');
  // One byte over the 2048 limit. The line is refused, not shortened; callers cut it first with
  // bounded_log_line.
  EXPECT_EQ(t.jobs.log(id, full + "y"), std::unexpected(JobsError::LineTooLong));
  EXPECT_EQ(t.jobs.log(12345, full + "y"), std::unexpected(JobsError::LineTooLong));  // length first
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(t.jobs.log(id, full));
  auto page = t.jobs.log_page(id, 0, 1000).value();
  // 256 lines of 2048 bytes reach the byte bound and the record bound at the same moment, so a
  // line that fits exactly must still be counted in.
  EXPECT_EQ(page.records.size(), 256u);  // exactly 524288 bytes
  EXPECT_EQ(page.next, 256u);
}

TEST(JobLog, TerminalJobsAcceptLinesWithoutActivity) {
  Clocked t;
  auto id = id_of(t.jobs.submit("/ws", "k", "d"));
  const Instant started = *t.jobs.find(id)->last_activity;
  t.mono += 5s;
  ASSERT_TRUE(t.jobs.log(id, "x"));
  EXPECT_EQ(*t.jobs.find(id)->last_activity, started + 5s);
  ASSERT_TRUE(t.jobs.settle_with_error(id, true, ""));
  t.mono += 5s;
  // Cursor 1 follows directly on "x" at 0, so settling the job added no line of its own.
  EXPECT_EQ(t.jobs.log(id, "after"), 1u);
  // The late line is stored but does not count as activity, so a finished job never looks busy
  // again.
  EXPECT_EQ(*t.jobs.find(id)->last_activity, started + 5s);
}

TEST(JobLog, BoundedLineCutsOnACharacterBoundary) {
  EXPECT_EQ(job_support::bounded_log_line(std::string(2048, 'a')), std::string(2048, 'a'));
  // One byte too long: 2045 bytes are kept so that the three dots bring the result to exactly
  // 2048.
  EXPECT_EQ(job_support::bounded_log_line(std::string(2049, 'a')), std::string(2045, 'a') + "...");
  // "é" (2 bytes) over bytes 2044 and 2045: the cut moves back to 2044.
  std::string text = std::string(2044, 'a') + "\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(job_support::bounded_log_line(text), std::string(2044, 'a') + "...");
  // A 4-byte character ending exactly at byte 2045 is kept whole.
  std::string kept = std::string(2041, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b');
  EXPECT_EQ(job_support::bounded_log_line(kept), std::string(2041, 'a') + "\xF0\x9F\x98\x80...");
}

// ---- digests ------------------------------------------------------------------------

executors::SetupPrepareRequest prepare(std::chrono::nanoseconds deadline = 1000ms) {
  // Fixes every field except the deadline, so two digests from this helper can differ only because
  // of the deadline or the request kind.
  return executors::SetupPrepareRequest{"/work/ws", "vorn.setup.toml", executors::SetupPolicy::Refresh, deadline, 4096};
}

TEST(JobDigests, TagsAndFieldsSeparateRequests) {
  const auto p = prepare();
  const std::string a = job_support::setup_prepare_digest(p);
  const std::string e = job_support::setup_ensure_digest(p);
  // Both digests cover the same request, so only the tag at the start of the hashed bytes keeps a
  // prepare job from being taken for an ensure job.
  EXPECT_NE(a, e);
  for (const auto& d : {a, e}) {
    ASSERT_EQ(d.size(), 6u + 64u);
    EXPECT_TRUE(d.starts_with("setup:"));
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  }
  auto offline = p;
  offline.policy = executors::SetupPolicy::Offline;
  EXPECT_NE(job_support::setup_prepare_digest(offline), a);
  EXPECT_NE(job_support::setup_prepare_digest(prepare(1001ms)), a);
  // The deadline is cut to whole milliseconds, not rounded: 1000.999 ms hashes as 1000.
  EXPECT_EQ(job_support::setup_prepare_digest(prepare(1000ms + 999us)), a);

  executors::ManifestAppTaskJobRequest task{"/work/ws", "vorn.toml", "web", "test", 5s, 100};
  EXPECT_TRUE(job_support::manifest_app_task_digest(task).starts_with("manifest:"));
  executors::ManifestConvergeJobRequest converge{"/work/ws", "vorn.toml", 5s, 100};
  EXPECT_TRUE(job_support::manifest_converge_digest(converge).starts_with("manifest-converge:"));
  // Shifting text between length-prefixed fields changes the digest.
  executors::ManifestEnsureJobRequest x{"/w", "ab", "c", 1s, 1}, y{"/w", "a", "bc", 1s, 1};
  // Joined without lengths, both requests would read "abc". The lengths 2 and 1 against 1 and 2
  // keep them apart.
  EXPECT_NE(job_support::manifest_ensure_digest(x), job_support::manifest_ensure_digest(y));
}

TEST(JobDigests, KnownPreimageAndLossyWorkspace) {
  // The preimage written out by hand and hashed with b3sum.
  executors::SetupPrepareRequest r{"/w", "c", executors::SetupPolicy::Offline, 2s, 7};
  std::string pre;
  // Appends a number as eight bytes, lowest byte first, the form used for lengths and numeric
  // fields alike.
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) pre.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The tag is written like any other field, with its length of 21 bytes in front.
  u64(21), pre += "vorn.setup-prepare.v1";
  u64(2), pre += "/w";
  u64(1), pre += "c";
  // The policy is a four byte number, 2 for offline. The explicit size is needed because the
  // literal contains zero bytes, which would otherwise end the string early.
  u64(4), pre += std::string("\x02\x00\x00\x00", 4);
  // The deadline is a 16 byte field: 2 s is 2000 ms in the low half, with zeros in the high half.
  u64(16), u64(2000), u64(0);
  u64(8), u64(7);
  vorn_test::TempDir dir;
  const auto file = dir.path() / "preimage";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(pre.data(), 1, pre.size(), f);
    // Closing flushes the buffered bytes. The tool below would otherwise read an empty or partial
    // file.
    std::fclose(f);
  }
  std::string out;
  // Needs b3sum on the path. An independent tool gives the expected value, so the digest code is
  // not checked against itself.
  ASSERT_EQ(vorn_test::shell("b3sum --no-names " + file.string(), &out), 0);
  EXPECT_EQ(job_support::setup_prepare_digest(r), "setup:" + out.substr(0, 64));

  // Paths that differ only in invalid bytes are named alike.
  executors::SetupPrepareRequest bad1 = r, bad2 = r;
  bad1.workspace = std::filesystem::path(std::string("/w\xFF"));
  bad2.workspace = std::filesystem::path(std::string("/w\xFE"));
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8. That is why the two paths hash
  // alike.
  EXPECT_EQ(job_support::workspace_text(bad1.workspace), "/w\xEF\xBF\xBD");
  EXPECT_EQ(job_support::setup_prepare_digest(bad1), job_support::setup_prepare_digest(bad2));
  // A three byte character cut off after two bytes yields one replacement, not two, and the "z"
  // after it is kept.
  EXPECT_EQ(job_support::lossy_utf8("a\xE2\x82z\xC3\xA9"), "a\xEF\xBF\xBDz\xC3\xA9");
}

// Every digest kind over one fixed request, pinned to the value b3sum gives
// for the preimage the kind is defined by: the tag, the workspace, the
// kind's own fields, the deadline in whole milliseconds and the output
// limit. A stored digest names a job across restarts, so none may move.
TEST(JobDigests, EachKindKeepsItsKnownValue) {
  const std::filesystem::path ws = "/work/ws/caf\xC3\xA9";
  // The extra half millisecond is dropped before hashing, so these values also pin the truncation
  // to 90000 ms.
  const auto deadline = 90s + 500us;
  constexpr std::uint64_t limit = 1048576;
  const auto refresh = executors::SetupPolicy::Refresh;
  const auto offline = executors::SetupPolicy::Offline;
  struct Case {
    std::string_view kind;
    std::string digest, expected;
  };
  const Case cases[] = {
      {"setup prepare",
       job_support::setup_prepare_digest({ws, "vorn.setup.toml", refresh, deadline, limit}),
       "setup:5e4a5e67f61fbd74553a8daed2a51094fca95589a3f1ec7145e2c43342f731ca"},
      {"setup ensure",
       job_support::setup_ensure_digest({ws, "vorn.setup.toml", offline, deadline, limit}),
       "setup:8ccb0bbcc5f632dbb893c7fb13b67e25e705ed82c2dd03621f6e02d09d9bcc86"},
      {"setup task",
       job_support::setup_task_digest({ws, "vorn.setup.toml", refresh, "build", deadline, limit}),
       "setup:6847d92a9be1a913fe7a07fd8a202fca6441d8066d4a4d3650b1811ee6458a35"},
      {"setup app task",
       job_support::setup_app_task_digest({ws, "vorn.setup.toml", offline, "build", deadline, limit}),
       "setup:ada26e9fce80f4e40e7fe8223443decb160472e28d7c3b5609a68d02416bbb6f"},
      {"manifest ensure",
       job_support::manifest_ensure_digest({ws, "vorn.toml", "web", deadline, limit}),
       "manifest:bc46eb1c915973979e863c0f4fb8509587c8a8056ec4e97a28bf864f3376c0d3"},
      {"manifest app task",
       job_support::manifest_app_task_digest({ws, "vorn.toml", "web", "build", deadline, limit}),
       "manifest:b1484d67c8f67755434431164765ebcc7306cc0582bf91ba4c58daa2fc12b89b"},
      {"manifest converge",
       job_support::manifest_converge_digest({ws, "vorn.toml", deadline, limit}),
       "manifest-converge:9a822044c305aaac79a9636c47e62ce06b16a4795d7b8d7f1b1623e0a3e0d3e0"},
  };
  // A non-fatal check, so one run names every kind whose digest has moved.
  for (const auto& c : cases) EXPECT_EQ(c.digest, c.expected) << c.kind;
}

// ---- the jobs view and events -----------------------------------------------------------

using vorn_service::job_api::jobs_view;
using vorn_service::job_api::SetupEnsureEvent;

TEST(JobsView, EmptyTableWithoutRunnerLedger) {
  Jobs jobs = Jobs::with_policy(3, 2);
  // Without a runner ledger the per-slot limits are unknown. They appear as null rather than being
  // left out, so clients can rely on the keys.
  auto view = jobs_view(jobs, nullptr);
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["jobs"], nlohmann::json::array());
  for (const char* lane : {"control", "runner"}) {
    EXPECT_EQ(view["lanes"][lane]["queued"], 0);
    EXPECT_EQ(view["lanes"][lane]["running"], 0);
  }
  const auto& cap = view["capacity"];
  EXPECT_EQ(cap["runner_slots"], 3);
  EXPECT_EQ(cap["control_slots"], 2);
  EXPECT_TRUE(cap["cpus_per_slot"].is_null());
  EXPECT_TRUE(cap["memory_per_slot"].is_null());
  EXPECT_TRUE(cap["stall_seconds"].is_null());
  EXPECT_EQ(cap["docker_proxy"], false);
  EXPECT_TRUE(cap["host_cpus"].is_number_unsigned());
  // Keys are written in ascending order.
  EXPECT_EQ(view.dump().substr(0, 12), "{\"capacity\":");
}

TEST(JobsView, ListsActiveThenTheNewestFinished) {
  Clocked t(Jobs::with_policy(1, 1));
  // Each job is settled before the next is submitted, so ids 1 to 30 finish in order.
  for (int i = 0; i < 30; ++i) {
    auto id = id_of(t.jobs.submit("/ws", "k" + std::to_string(i), "d"));
    ASSERT_TRUE(t.jobs.settle_with_error(id, true, ""));
  }
  auto running = id_of(t.jobs.submit("/ws", "run", "d"));
  auto queued = id_of(t.jobs.submit("/ws", "wait", "d"));
  auto view = jobs_view(t.jobs, nullptr);
  const auto& list = view["jobs"];
  // Two active jobs plus the 20 newest finished ones.
  ASSERT_EQ(list.size(), 22u);
  EXPECT_EQ(list[0]["id"], running);
  EXPECT_EQ(list[1]["id"], queued);
  EXPECT_EQ(list[2]["id"], 30);
  // The finished jobs run from 30 down to 11, newest first; the ten oldest are not listed.
  EXPECT_EQ(list[21]["id"], 11);
  EXPECT_EQ(list[2]["state"], "succeeded");
  EXPECT_TRUE(list[2]["idle_seconds"].is_null());
  const auto& q = list[1];
  EXPECT_EQ(q["state"], "queued");
  EXPECT_EQ(q["class"], "control");
  for (const char* key : {"idle_seconds", "started_ms", "finished_ms", "slot", "error"})
    EXPECT_TRUE(q[key].is_null()) << key;
  // Unlike the null fields above, this key is absent altogether when the job has no run.
  EXPECT_FALSE(q.contains("run"));
  EXPECT_TRUE(q["submitted_ms"].is_number_unsigned());
  EXPECT_EQ(view["lanes"]["control"]["queued"], 1);
}

// Bare submissions that never finish: however many there are, the view
// fits in one reply frame and says how many jobs it left out.
TEST(JobsView, ManyActiveJobsStillFitInOneFrame) {
  Jobs jobs = Jobs::with_policy(2, 2);
  constexpr std::size_t kSubmitted = 6000;
  // A workspace per job keeps the submissions from matching or replacing one another, so all 6000
  // stay active: two running, the rest queued.
  for (std::size_t i = 0; i < kSubmitted; ++i) (void)id_of(jobs.submit("/ws/" + std::to_string(i), "bare", "d"));
  auto view = jobs_view(jobs, nullptr);
  EXPECT_LT(view.dump().size(), vorn_service::transport::kMaxFrameBytes / 2);
  const auto listed = view["jobs"].size();
  EXPECT_EQ(listed, vorn_service::job_api::kViewActiveJobs);
  // Listed and omitted jobs must add up to the number submitted, so a client can tell that the
  // list was cut.
  EXPECT_EQ(view["jobs_omitted"], kSubmitted - listed);
  EXPECT_EQ(view["jobs"][0]["id"], 1) << "the oldest active jobs come first";
  EXPECT_EQ(jobs_view(Jobs::with_policy(1, 1), nullptr)["jobs_omitted"], 0);
}

TEST(JobsView, IdleTimeCountsDockerProxyActivity) {
  vorn_test::TempDir dir;
  vorn_service::RunnerCapacity capacity;
  capacity.memory = 1u << 30;
  vorn_service::runners::RunnersOptions options;
  options.tmp_base = dir.path();
  options.docker = std::shared_ptr<const vorn_service::runners::RunnerDocker>();
  auto runners = vorn_service::runners::Runners::create(dir.path() / "state", capacity, options);

  // Read by the clock through a reference. While it is -60 s the job is submitted in the past;
  // setting it back to zero makes the job's own last activity a minute old.
  std::chrono::seconds offset = -60s;
  Jobs jobs = Jobs::with_policy(1, 1);
  vorn_service::jobs::Clocks clocks;
  clocks.monotonic = [&] { return std::chrono::steady_clock::now() + offset; };
  jobs.set_clocks(clocks);
  auto id = id_of(jobs.submit_class("/ws", "manifest-app-task:web", "d", JobClass::Runner));
  auto run = runners->begin(id, "/ws", "web", "test", 0);
  // 1500 ms shows as one whole second, with half a second to spare before a slow test run would
  // push it to two.
  run.activity->last_ms = vorn_service::runners::wall_clock_ms() - 1500;  // about a second ago
  offset = 0s;

  auto view = jobs_view(jobs, runners.get());
  const auto& job = view["jobs"][0];
  // The more recent activity wins. If only the job's own activity counted, the value would be
  // about 60.
  EXPECT_EQ(job["idle_seconds"], 1);
  EXPECT_EQ(job["slot"], 0);
  EXPECT_EQ(job["run"]["run"], run.record.run);
  EXPECT_EQ(view["capacity"]["memory_per_slot"], 1u << 30);
  EXPECT_EQ(view["capacity"]["stall_seconds"], 1800);
  EXPECT_EQ(view["capacity"]["cpus_per_slot"], capacity.cpus);
  runners->finish(id);
}

TEST(SetupEnsureEvents, DetailsNameThePolicyAndSource) {
  struct Case {
    const char* locator;
    executors::SetupPolicy policy;
    const char* detail;
  };
  for (const Case& c : {Case{"https://x/setup.toml", executors::SetupPolicy::Offline, "job_id=7 policy=offline source=https"},
                        Case{"http://x", executors::SetupPolicy::Refresh, "job_id=7 policy=refresh source=http"},
                        Case{"file:///s.toml", executors::SetupPolicy::Refresh, "job_id=7 policy=refresh source=file"},
                        Case{"setup.toml", executors::SetupPolicy::Refresh, "job_id=7 policy=refresh source=path"},
                        Case{"https:/x", executors::SetupPolicy::Refresh, "job_id=7 policy=refresh source=path"},
                        Case{"httpx", executors::SetupPolicy::Refresh, "job_id=7 policy=refresh source=path"}}) {
    executors::SetupPrepareRequest r{"/ws", c.locator, c.policy, 1s, 1};
    auto e = SetupEnsureEvent::submitted(7, r);
    EXPECT_EQ(e.kind, "setup.ensure.submitted");
    EXPECT_EQ(e.detail, c.detail) << c.locator;
  }
  auto t = SetupEnsureEvent::terminal(9, SetupEnsureEvent::Outcome::Superseded);
  // The same outcome word ends the kind and fills the detail.
  EXPECT_EQ(t, (SetupEnsureEvent{"setup.ensure.superseded", "job_id=9 outcome=superseded"}));
  EXPECT_EQ(SetupEnsureEvent::terminal(9, SetupEnsureEvent::Outcome::Failed).kind, "setup.ensure.failed");
}

}  // namespace
