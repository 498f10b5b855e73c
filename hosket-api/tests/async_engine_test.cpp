// Runtimes, tasks, deadlines, time-outs and cancellation on real runtimes and
// threads.

#include "hosket_api/async_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "vorn_test/co_assert.hpp"

namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;

namespace {

// Both helpers call value() on the build result, so a runtime that can't be built throws in the
// test that asked for it.
ae::Runtime current_thread_rt() { return ae::RuntimeBuilder::current_thread().enable_drivers().build().value(); }
ae::Runtime multi_thread_rt(std::size_t n = 2) {
  return ae::RuntimeBuilder::multi_thread().worker_threads(n).enable_drivers().build().value();
}

ae::Async<int> answer() { co_return 42; }

// Suspends at least once before it yields, while answer() finishes on its first run. The two
// results, 7 and 42, let a test tell which operation ended.
ae::Async<int> slow_answer(std::chrono::milliseconds d) {
  co_await ae::sleep(d);
  co_return 7;
}

}  // namespace

TEST(RuntimeTest, BlockOnRunsToCompletionOnBothSchedulers) {
  {
    auto rt = current_thread_rt();
    EXPECT_EQ(rt.block_on(answer()), 42);
    EXPECT_EQ(rt.block_on(slow_answer(5ms)), 7);
  }
  {
    auto rt = multi_thread_rt(1);
    EXPECT_EQ(rt.block_on(answer()), 42);
    EXPECT_EQ(rt.block_on(slow_answer(5ms)), 7);
  }
}

TEST(RuntimeTest, AStoppedWaitEndsSoonAfterTheStopCheckSaysSo) {
  for (bool multi : {false, true}) {
    auto rt = multi ? multi_thread_rt(1) : current_thread_rt();
    // A plain int is enough here because the check runs on the calling thread, as the first
    // expectation inside it confirms.
    int asked = 0;
    const std::thread::id caller = std::this_thread::get_id();
    const auto start = ae::Deadline::Clock::now();
    // The third call says yes, so the wait ends long before the 30 s operation could. An asked
    // count of exactly 3 also shows that the check isn't called again after its yes.
    auto stopped = rt.block_on_until_stopped(slow_answer(30s), 10ms, [&] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_FALSE(ae::RuntimeHandle::current().has_value()) << "the check runs outside the runtime";
      return ++asked == 3;
    });
    EXPECT_EQ(stopped, std::unexpected(ae::Cancelled{})) << multi;
    EXPECT_EQ(asked, 3);
    // The limit lies far above a few 10 ms intervals and far below the 30 s sleep, so a slow
    // machine still passes while a wait that ran its full length fails.
    EXPECT_LT(ae::Deadline::Clock::now() - start, 5s);
    // An operation that ends first gives its value; a check that never
    // says yes changes nothing.
    EXPECT_EQ(rt.block_on_until_stopped(slow_answer(30ms), 5ms, [] { return false; }), 7);
    // This check would stop the wait as soon as it was asked, yet 42 comes back: an operation that
    // is ready on its first run wins, and the 1h interval is not sat out.
    EXPECT_EQ(rt.block_on_until_stopped(answer(), 1h, [] { return true; }), 42);
    // The runtime goes on after a stopped wait.
    EXPECT_EQ(rt.block_on(slow_answer(5ms)), 7);
  }
}

// The upper bound is inclusive: kMaxWorkerThreads builds, one more does not. A refused count comes
// back as an error from build(), not from worker_threads().
TEST(RuntimeTest, WorkerCountOutsideRangeIsRefused) {
  auto zero = ae::RuntimeBuilder::multi_thread().worker_threads(0).build();
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, ae::IoErrorKind::InvalidInput);
  EXPECT_FALSE(ae::RuntimeBuilder::multi_thread().worker_threads(ae::kMaxWorkerThreads + 1).build());
  EXPECT_TRUE(ae::RuntimeBuilder::multi_thread().worker_threads(ae::kMaxWorkerThreads).build());
}

TEST(RuntimeTest, CurrentHandleExistsOnlyInsideARuntime) {
  auto none = ae::RuntimeHandle::current();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no hosket-api async runtime is active on this thread");
  EXPECT_EQ(none.error().debug(), "NoRuntime");

  std::thread plain([] { EXPECT_FALSE(ae::RuntimeHandle::current().has_value()); });
  plain.join();

  for (bool multi : {false, true}) {
    auto rt = multi ? multi_thread_rt() : current_thread_rt();
    // The lambda is called on the spot and only its coroutine goes to block_on, so current() is
    // read while the runtime is driving that coroutine.
    auto inside = rt.block_on([]() -> ae::Async<bool> { co_return ae::RuntimeHandle::current().has_value(); }());
    EXPECT_TRUE(inside);
    auto on_pool = rt.block_on([]() -> ae::Async<bool> {
      auto r = co_await ae::launch_blocking([] { return ae::RuntimeHandle::current().has_value(); }).join();
      co_return r.value();
    }());
    EXPECT_TRUE(on_pool) << "blocking work runs inside its runtime";
  }
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkerThreads) {
  auto rt = multi_thread_rt(1);
  // Both ids are taken within one coroutine: the first on the thread that runs it, the second
  // inside the blocking job. They must differ even with a single worker.
  auto ids = rt.block_on([]() -> ae::Async<std::pair<std::thread::id, std::thread::id>> {
    auto here = std::this_thread::get_id();
    auto there = co_await ae::launch_blocking([] { return std::this_thread::get_id(); }).join();
    co_return std::pair{here, there.value()};
  }());
  EXPECT_NE(ids.first, ids.second);
}

// Jobs given at once to a pool whose threads are all idle: the last must not
// queue behind the others, which here wait for it (as a job that reads
// standard input makes a token drawn just after it wait). An idle thread
// that was woken for one job is not free for the next.
TEST(RuntimeTest, BlockingJobsGivenTogetherNeverWaitBehindEachOther) {
  constexpr int kIdle = 8;
  auto rt = multi_thread_rt(1);
  // kIdle threads that meet once, so that each of them exists, then idle.
  rt.block_on([]() -> ae::Async<void> {
    // Shared ownership keeps the counter alive for whichever job reads it last.
    auto met = std::make_shared<std::atomic<int>>(0);
    std::vector<ae::Task<void>> jobs;
    for (int i = 0; i < kIdle; ++i)
      jobs.push_back(ae::launch_blocking([met] {
        met->fetch_add(1);
        // A job holds its thread until all kIdle jobs have arrived, which forces the pool to have
        // that many threads. The bound of 2000 turns of 1 ms, about 2 s, lets the test go on if
        // they don't meet.
        for (int spin = 0; met->load() < kIdle && spin < 2000; ++spin) std::this_thread::sleep_for(1ms);
      }));
    for (auto& j : jobs) (void)co_await j.join();
  }());
  std::this_thread::sleep_for(100ms);  // every thread is back waiting for work
  auto released = rt.block_on([]() -> ae::Async<int> {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    std::vector<ae::Task<bool>> waiting;
    // Each job keeps its own copy of the shared future and occupies one thread. A job that gives
    // up after 10 s returns false, which lowers the final count below kIdle.
    for (int i = 0; i < kIdle; ++i)
      waiting.push_back(ae::launch_blocking([opened] { return opened.wait_for(10s) == std::future_status::ready; }));
    // This ninth job opens the gate for the other eight. Were it queued behind them, they would
    // all have to time out first, so the pool has to find or start another thread for it.
    auto last = ae::launch_blocking([gate] { gate->set_value(); });
    (void)co_await last.join();
    int n = 0;
    for (auto& w : waiting) n += (co_await w.join()).value() ? 1 : 0;
    co_return n;
  }());
  EXPECT_EQ(released, kIdle) << "the last job ran only after the others gave up";
}

namespace {

// Threads of this process now.
int thread_count() {
  // On Linux this directory holds one entry per thread of the process. The count therefore covers
  // threads outside the pool too, and callers should compare it with an earlier count rather than
  // with a fixed number.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// Blocking threads that have had no work for a while end, and the pool
// starts threads again for the next jobs, as many as they need at once.
TEST(RuntimeTest, IdleBlockingThreadsEndAndThePoolStartsThemAgain) {
  constexpr int kJobs = 6;
  auto rt = multi_thread_rt(1);
  // Taken once the runtime is built, so that its worker belongs to the baseline and later changes
  // come from the blocking threads.
  const int before = thread_count();
  // Returns how many jobs saw all the others running at the same time. A result equal to jobs
  // shows that the pool ran each on a thread of its own; with fewer threads the early jobs would
  // spin for about 10 s and return false.
  auto meet = [](int jobs) -> ae::Async<int> {
    auto met = std::make_shared<std::atomic<int>>(0);
    std::vector<ae::Task<bool>> running;
    for (int i = 0; i < jobs; ++i)
      running.push_back(ae::launch_blocking([met, jobs] {
        met->fetch_add(1);
        for (int spin = 0; met->load() < jobs && spin < 10000; ++spin) std::this_thread::sleep_for(1ms);
        return met->load() == jobs;
      }));
    int together = 0;
    for (auto& j : running) together += (co_await j.join()).value() ? 1 : 0;
    co_return together;
  };
  // The second round starts after the count has fallen back to the baseline, so its jobs need
  // newly started threads.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(rt.block_on(meet(kJobs)), kJobs) << "round " << round;
    // Read straight after the jobs end, while their threads are idle but still there. This relies
    // on the idle period being longer than the gap between these two lines.
    EXPECT_GE(thread_count(), before + kJobs) << "round " << round;
    bool ended = false;
    // Polls for up to 1000 turns of 10 ms, about 10 s, and leaves early once the count matches.
    // The pool's idle period has to stay below that for the test to pass.
    for (int i = 0; i < 1000 && !ended; ++i) {
      std::this_thread::sleep_for(10ms);
      ended = thread_count() == before;
    }
    EXPECT_TRUE(ended) << "round " << round << ": " << thread_count() - before << " idle blocking threads left";
  }
}

TEST(RuntimeTest, SpawnedTasksRunConcurrentlyAndJoin) {
  auto rt = multi_thread_rt(4);
  int sum = rt.block_on([]() -> ae::Async<int> {
    std::vector<ae::Task<int>> tasks;
    // The number goes in as a parameter, not a capture. A coroutine copies its parameters into its
    // frame, but captures stay in the lambda object, which is gone at the end of this statement
    // while the task still sleeps.
    for (int i = 1; i <= 10; ++i)
      tasks.push_back(ae::spawn([](int v) -> ae::Async<int> {
        co_await ae::sleep(1ms);
        co_return v;
      }(i)));
    int total = 0;
    // Joins in spawn order, whatever order the tasks finish in; the sum 1 + 2 + ... + 10 = 55
    // doesn't depend on it.
    for (auto& t : tasks) total += (co_await t.join()).value();
    co_return total;
  }());
  EXPECT_EQ(sum, 55);
}

TEST(TaskTest, DroppingAnUnfinishedTaskAbortsIt) {
  for (bool multi : {false, true}) {
    auto rt = multi ? multi_thread_rt() : current_thread_rt();
    auto reached_end = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    rt.block_on([](auto reached, auto started) -> ae::Async<void> {
      {
        // The task needs a name here, since an unnamed one would be dropped at the end of the
        // statement. The loop below waits for started, so the drop meets a task that is already
        // running and not one still waiting for its first turn.
        auto t = ae::spawn([](auto reached, auto started) -> ae::Async<void> {
          started->store(true);
          co_await ae::sleep(10s);
          reached->store(true);
        }(reached, started));
        while (!started->load()) co_await ae::sleep(1ms);
      }  // dropped here
      co_await ae::sleep(20ms);
    }(reached_end, started));
    EXPECT_FALSE(reached_end->load());
  }
}

TEST(TaskTest, AbortedAndPanickedTasksReportTaskError) {
  auto rt = multi_thread_rt();
  rt.block_on([]() -> ae::Async<void> {
    auto t = ae::spawn([]() -> ae::Async<int> {
      co_await ae::sleep(10s);
      co_return 1;
    }());
    auto id = t.id();
    // The join that follows reports the cancellation instead of waiting out the 10 s sleep.
    t.abort();
    auto r = co_await t.join();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text(), "task " + std::to_string(id) + " was cancelled");

    auto p = ae::spawn([]() -> ae::Async<int> {
      co_await ae::sleep(1ms);
      // An exception that leaves the task does not reach the joiner as a throw. It becomes a
      // TaskError whose text quotes the what() message.
      throw std::runtime_error("boom");
    }());
    auto pr = co_await p.join();
    // The ASSERT macros of GoogleTest expand to a plain return, which a coroutine may not contain,
    // hence CO_ASSERT for checks that guard a later read.
    CO_ASSERT(!pr.has_value());
    EXPECT_TRUE(pr.error().is_panic());
    EXPECT_EQ(pr.error().text(), "task " + std::to_string(p.id()) + " panicked with message \"boom\"");

    // An int carries no what() message, so the text ends after "panicked" with no quoted part.
    auto b = ae::launch_blocking([]() -> int { throw 5; });
    auto br = co_await b.join();
    CO_ASSERT(!br.has_value());
    EXPECT_EQ(br.error().text(), "task " + std::to_string(b.id()) + " panicked");
  }());
}

TEST(TaskTest, DetachedTaskRunsOn) {
  auto rt = multi_thread_rt();
  auto [tx, rx] = ae::oneshot_channel<int>();
  rt.block_on([](ae::OneshotSender<int> tx) -> ae::Async<void> {
    // Without detach() the temporary task would be dropped at the end of this statement and so
    // aborted before its send.
    ae::spawn([](ae::OneshotSender<int> tx) -> ae::Async<void> {
      co_await ae::sleep(5ms);
      (void)std::move(tx).send(9);
    }(std::move(tx))).detach();
    co_return;
  }(std::move(tx)));
  // The first block_on returns without waiting for the 5 ms sleep, so the 9 can arrive only if the
  // detached task lives on in the runtime between the two calls.
  auto v = rt.block_on([](ae::OneshotReceiver<int> rx) -> ae::Async<std::expected<int, ae::OneshotClosed>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  EXPECT_EQ(v.value(), 9);
}

TEST(TaskTest, DroppingABlockingTaskBeforeItStartsMeansItNeverRuns) {
  auto rt = multi_thread_rt(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  rt.block_on([](std::shared_future<void> gate, std::atomic<int>& ran) -> ae::Async<void> {
    // Occupy every pool thread so that the next job stays queued.
    std::vector<ae::Task<void>> busy;
    for (std::size_t i = 0; i < ae::kMaxBlockingThreads; ++i)
      busy.push_back(ae::launch_blocking([gate] { gate.wait(); }));
    { auto queued = ae::launch_blocking([&ran] { ran.fetch_add(1); }); }
    // The handles go but the jobs stay blocked on the gate, so the pool is still full when this
    // coroutine returns.
    for (auto& b : busy) b.detach();
    co_return;
  }(gate, ran));
  // The gate opens only after the queued job has been dropped. Opened earlier, it could free a
  // thread that starts the job before the drop.
  release.set_value();
  // Gives the freed threads time to pick up the dropped job if it were still in the queue.
  rt.block_on(ae::sleep(20ms));
  EXPECT_EQ(ran.load(), 0);
}

TEST(TaskGroupTest, JoinNextInCompletionOrderThenNothing) {
  auto rt = multi_thread_rt(2);
  rt.block_on([]() -> ae::Async<void> {
    ae::TaskGroup<int> group;
    // An empty group answers at once with nothing; it does not wait for a task to be added.
    auto empty = co_await group.join_next();
    EXPECT_FALSE(empty.has_value());

    // The slower task is spawned first on purpose: getting 42 before 7 shows completion order, not
    // spawn order.
    group.spawn(slow_answer(60ms));
    group.spawn(answer());
    EXPECT_EQ(group.size(), 2u);
    auto first = co_await group.join_next();
    auto second = co_await group.join_next();
    CO_ASSERT(first && second);
    // Two layers are unwrapped here: the outer one says whether the group had a task to give, the
    // inner one holds that task's value or its error.
    EXPECT_EQ(first->value(), 42);
    EXPECT_EQ(second->value(), 7);
    EXPECT_FALSE((co_await group.join_next()).has_value());
  }());
}

TEST(TaskGroupTest, TryJoinNextTakesOnlyFinishedTasks) {
  auto rt = multi_thread_rt(2);
  rt.block_on([]() -> ae::Async<void> {
    ae::TaskGroup<int> group;
    EXPECT_FALSE(group.try_join_next().has_value());
    group.spawn(slow_answer(60ms));
    EXPECT_FALSE(group.try_join_next().has_value()) << "a running task is not waited for";
    // A try that finds nothing finished leaves the task in the group. The later successful one
    // removes it, which is why the group is then empty.
    EXPECT_EQ(group.size(), 1u);
    // Well over the 60 ms the task sleeps, to leave room for a loaded machine.
    co_await ae::sleep(200ms);
    auto done = group.try_join_next();
    CO_ASSERT(done);
    EXPECT_EQ(done->value(), 7);
    EXPECT_TRUE(group.empty());
  }());
}

TEST(TaskGroupTest, DroppingTheGroupAbortsItsTasks) {
  auto rt = multi_thread_rt(2);
  auto finished = std::make_shared<std::atomic<int>>(0);
  rt.block_on([](auto finished) -> ae::Async<void> {
    {
      ae::TaskGroup<void> group;
      for (int i = 0; i < 3; ++i)
        group.spawn([](auto finished) -> ae::Async<void> {
          co_await ae::sleep(10s);
          finished->fetch_add(1);
        }(finished));
      // Lets the three tasks start and reach their sleep before the group goes out of scope.
      co_await ae::sleep(5ms);
    }
    co_await ae::sleep(20ms);
  }(finished));
  EXPECT_EQ(finished->load(), 0);
}

TEST(DeadlineTest, AfterZeroIsElapsedAndRemainingNeverNegative) {
  auto d = ae::Deadline::after(0s);
  EXPECT_TRUE(d.is_elapsed());
  EXPECT_EQ(d.remaining(), ae::Deadline::Clock::duration::zero());
  // An instant an hour ago gives a remaining time of zero, not minus one hour, so callers can pass
  // the result on as a wait length.
  auto past = ae::Deadline::at(ae::Deadline::Clock::now() - 1h);
  EXPECT_EQ(past.remaining(), ae::Deadline::Clock::duration::zero());
  auto later = ae::Deadline::after(1h);
  EXPECT_FALSE(later.is_elapsed());
  EXPECT_GT(later.remaining(), 59min);
  // hours::max() is already the largest count of its type, and converting it to finer clock ticks
  // would overflow. The limit must be applied before the conversion and the addition.
  auto far = ae::Deadline::after(std::chrono::hours::max());
  EXPECT_EQ(far.instant(), ae::Deadline::Clock::time_point::max()) << "saturates instead of wrapping";
}

TEST(TimeoutTest, ResultOrElapsed) {
  for (bool multi : {false, true}) {
    auto rt = multi ? multi_thread_rt() : current_thread_rt();
    rt.block_on([]() -> ae::Async<void> {
      // The operation gets its first run before the time limit counts. With the same 0 ms,
      // answer() yields 42 while slow_answer() suspends and loses.
      auto quick = co_await ae::timeout(0ms, answer());
      EXPECT_EQ(quick.value(), 42) << "an operation done on its first run wins over a zero timeout";
      auto slow = co_await ae::timeout(0ms, slow_answer(50ms));
      EXPECT_FALSE(slow.has_value());
      auto in_time = co_await ae::timeout(5s, slow_answer(5ms));
      EXPECT_EQ(in_time.value(), 7);
      auto start = ae::Deadline::Clock::now();
      auto late = co_await ae::timeout_at(ae::Deadline::after(20ms), slow_answer(10s));
      EXPECT_FALSE(late.has_value());
      EXPECT_LT(ae::Deadline::Clock::now() - start, 5s);
      // An operation without a value still reports success or elapsed, so has_value() is all there
      // is to check.
      auto v = co_await ae::timeout(1s, ae::sleep(1ms));
      EXPECT_TRUE(v.has_value());
    }());
  }
}

TEST(TimeoutTest, ElapsedOperationHasEndedBeforeTimeoutReturns) {
  auto rt = multi_thread_rt(2);
  rt.block_on([]() -> ae::Async<void> {
    int local = 0;  // the operation refers to the caller's frame
    // The operation writes through a reference to local, which is sound only because timeout()
    // doesn't return while the operation is still alive. A change that left it running in the
    // background would break callers written like this one.
    auto op = [](int& x) -> ae::Async<void> {
      co_await ae::sleep(10s);
      x = 1;
    };
    auto r = co_await ae::timeout(10ms, op(local));
    EXPECT_FALSE(r.has_value());
    co_await ae::sleep(10ms);
    EXPECT_EQ(local, 0);
  }());
}

TEST(CancellationTest, CancelOnceWakesEveryWaiter) {
  auto rt = multi_thread_rt(2);
  ae::CancellationSource source;
  auto token = source.token();
  EXPECT_FALSE(source.is_cancelled());
  auto woken = std::make_shared<std::atomic<int>>(0);
  // The source and token are passed as copies that share one state: a cancel through the copy in
  // here shows on the outer source and token after block_on.
  rt.block_on([](ae::CancellationSource source, ae::CancellationToken token, auto woken) -> ae::Async<void> {
    std::vector<ae::Task<void>> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.push_back(ae::spawn([](ae::CancellationToken t, auto woken) -> ae::Async<void> {
        co_await t.cancelled();
        woken->fetch_add(1);
      }(token, woken)));
    // Lets the waiters suspend in cancelled() first, so that the cancel has to wake them instead
    // of being found already set.
    co_await ae::sleep(5ms);
    source.cancel();
    // A repeated cancel has no further effect: the count stays at three, one per waiter.
    source.cancel();
    for (auto& w : waiters) {
      auto r = co_await w.join();
      EXPECT_TRUE(r.has_value());
    }
    co_await token.cancelled();  // at once when already cancelled
  }(source, token, woken));
  EXPECT_EQ(woken->load(), 3);
  EXPECT_TRUE(source.is_cancelled());
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationTest, CancelRacingTheRegistrationStillWakes) {
  auto rt = multi_thread_rt(4);
  // The thread starts just before the wait, so over 200 rounds the cancel may land before, during
  // or after the waiter registers. A lost wake-up would show as a block_on that doesn't return,
  // which is why reaching the end is the whole check.
  for (int round = 0; round < 200; ++round) {
    ae::CancellationSource source;
    auto token = source.token();
    std::thread canceller([source] { source.cancel(); });
    rt.block_on(token.cancelled());
    canceller.join();
  }
  SUCCEED();
}

TEST(CancellationTest, CancellableIsBiasedTowardTheToken) {
  auto rt = multi_thread_rt(2);
  rt.block_on([]() -> ae::Async<void> {
    ae::CancellationSource already;
    already.cancel();
    // The order is the reverse of timeout(), where an operation that is ready at once beats a
    // limit that has already run out.
    auto r = co_await ae::cancellable(already.token(), answer());
    EXPECT_FALSE(r.has_value()) << "a fired token wins over an operation that would finish at once";

    ae::CancellationSource source;
    auto ok = co_await ae::cancellable(source.token(), slow_answer(1ms));
    EXPECT_EQ(ok.value(), 7);

    // Uses the same source as the wait above, which ended with its value and left the token
    // unfired, so a second wait on it can still be cancelled.
    auto later = ae::spawn([](ae::CancellationSource s) -> ae::Async<void> {
      co_await ae::sleep(10ms);
      s.cancel();
    }(source));
    auto start = ae::Deadline::Clock::now();
    auto c = co_await ae::cancellable(source.token(), slow_answer(10s));
    EXPECT_FALSE(c.has_value());
    EXPECT_LT(ae::Deadline::Clock::now() - start, 5s);
    (void)co_await later.join();
  }());
}

TEST(JoinTest, RunsBothConcurrently) {
  auto rt = current_thread_rt();
  auto start = ae::Deadline::Clock::now();
  // Each sleep takes 50 ms, so one after the other would need at least 100 ms and miss the 95 ms
  // limit. On a single thread this passes only if both are suspended at the same time. The sum is
  // 7 + 7 = 14.
  auto [a, b] = rt.block_on(ae::join(slow_answer(50ms), slow_answer(50ms)));
  EXPECT_EQ(a + b, 14);
  EXPECT_LT(ae::Deadline::Clock::now() - start, 95ms);
}

TEST(InterruptTest, NeedsDriversAndSeesTheNextSigint) {
  // Built without enable_drivers(), unlike the helpers, to get the refusal. It comes back as an
  // error value and the runtime itself is still built.
  auto plain = ae::RuntimeBuilder::current_thread().build().value();
  auto refused = plain.interrupt_signal();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ae::IoErrorKind::Unsupported);
  EXPECT_EQ(refused.error().text(), "interrupt notifications require enabled runtime drivers");

  auto rt = multi_thread_rt(1);
  // Must come before the signal is raised, because SIGINT ends a process by default.
  auto sig = rt.interrupt_signal();
  ASSERT_TRUE(sig.has_value());
  auto r = rt.block_on([](ae::InterruptSignal& s) -> ae::Async<std::expected<void, ae::IoError>> {
    // Sends the signal to the whole process from a pool thread, while this coroutine goes on to
    // wait for it.
    auto raiser = ae::launch_blocking([] { ::kill(::getpid(), SIGINT); });
    auto got = co_await ae::timeout(10s, s.wait());
    (void)co_await raiser.join();
    // Two results are nested: the outer tells whether the time limit ran out, the inner is what
    // wait() gave. A time-out is turned into an IoError so that the caller sees one error type.
    if (!got) co_return std::unexpected(ae::IoError::custom(ae::IoErrorKind::TimedOut, "no interrupt"));
    co_return *got;
  }(*sig));
  EXPECT_TRUE(r.has_value());
}

TEST(RuntimeTest, DroppingTheRuntimeEndsItsTasks) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    auto rt = multi_thread_rt(2);
    // Its destructor marks the moment the task's frame is unwound, which is the only trace a task
    // aborted in mid-sleep can leave.
    struct Flag {
      std::shared_ptr<std::atomic<bool>> f;
      ~Flag() { f->store(true); }
    };
    rt.spawn([](auto ended) -> ae::Async<void> {
      Flag flag{ended};
      co_await ae::sleep(std::chrono::hours(1));
    }(ended)).detach();
    // The task must have run up to its sleep, or there would be no Flag in its frame to destroy.
    // Detached, it is then ended by the runtime's own destruction at the end of this scope.
    rt.block_on(ae::sleep(5ms));
  }
  EXPECT_TRUE(ended->load()) << "the task frame was unwound when the runtime was dropped";
}

// A child refers to its caller's frame, so an aborted task must see each
// child of a time-out, a cancellable wait or a join end before its own frame
// goes. The frame's end counts every child still running then.
TEST(AbortTest, ChildrenOfTheCombinatorsEndBeforeTheirCallersFrame) {
  struct Flags {
    std::atomic<int> running{0};
    std::atomic<int> outlived{0};
    std::atomic<bool> started{false};
  };
  auto child = [](std::shared_ptr<Flags> f) -> ae::Async<void> {
    // Counts a child from the start of its body until its frame is unwound, whether it returns or
    // is aborted.
    struct Running {
      Flags& f;
      explicit Running(Flags& flags) : f(flags) { ++f.running; }
      ~Running() { --f.running; }
    } running{*f};
    co_await ae::sleep(10s);
  };
  // Has to be the first local of each parent: locals are destroyed in reverse order, so it reads
  // the count after the others have gone. For the join parent, two children still alive then would
  // add 2 to outlived. The Flags it refers to are kept by the parent's parameter, which outlives
  // the locals.
  struct FrameEnd {
    Flags& f;
    ~FrameEnd() { f.outlived += f.running.load(); }
  };
  using Parent = ae::Async<void> (*)(std::shared_ptr<Flags>, decltype(child));
  // The parents capture nothing, because only such lambdas convert to the plain function pointer
  // Parent. That is why child is handed to them as an argument.
  const std::vector<std::pair<const char*, Parent>> parents = {
      {"timeout", [](std::shared_ptr<Flags> f, decltype(child) c) -> ae::Async<void> {
         FrameEnd end{*f};
         f->started = true;
         (void)co_await ae::timeout(10s, c(f));
       }},
      {"cancellable", [](std::shared_ptr<Flags> f, decltype(child) c) -> ae::Async<void> {
         FrameEnd end{*f};
         f->started = true;
         // Stays unfired, so that the abort is what ends this wait.
         ae::CancellationSource never;
         (void)co_await ae::cancellable(never.token(), c(f));
       }},
      {"join", [](std::shared_ptr<Flags> f, decltype(child) c) -> ae::Async<void> {
         FrameEnd end{*f};
         f->started = true;
         (void)co_await ae::join(c(f), c(f));
       }},
  };
  for (const auto& [name, parent] : parents) {
    auto rt = multi_thread_rt(2);
    auto f = std::make_shared<Flags>();
    rt.block_on([](auto f, auto parent, auto child) -> ae::Async<void> {
      auto t = ae::spawn(parent(f, child));
      while (!f->started.load()) co_await ae::sleep(1ms);
      // started is set before the parent creates its children, so this pause lets them enter their
      // sleep. Aborted sooner, the parent might have no running child to count.
      co_await ae::sleep(5ms);
      // The join after the abort waits for the task to end, so that the counters are read once its
      // frame has gone.
      t.abort();
      (void)co_await t.join();
    }(f, parent, child));
    EXPECT_EQ(f->outlived.load(), 0) << name;
    EXPECT_EQ(f->running.load(), 0) << name;
  }
}
