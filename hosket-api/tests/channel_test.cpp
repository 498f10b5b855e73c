// Bounded and one-shot channels, broadcast, semaphore and the FIFO mutex on
// real runtimes.

#include "hosket_api/async_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn_test/co_assert.hpp"

namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;

namespace {

// Two workers give no fixed order between tasks, so the tests on this runtime rely on sleeps and
// joins and don't compare the order in which tasks ran.
ae::Runtime multi() { return ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value(); }
// Tasks of a current-thread runtime start in the order they were spawned.
ae::Runtime single() { return ae::RuntimeBuilder::current_thread().enable_drivers().build().value(); }

// Lets every other ready task of a current-thread runtime run.
ae::Async<void> settle() { co_await ae::sleep(2ms); }

}  // namespace

TEST(ChannelTest, FullChannelMakesTheSenderWait) {
  auto rt = multi();
  rt.block_on([]() -> ae::Async<void> {
    auto [tx, rx] = ae::channel<int>(1);
    CO_ASSERT((co_await tx.send(1)).has_value());
    // Capacity is 1 and the value 1 already fills it, so this fails at once and the error hands
    // the 2 back to the caller.
    auto full = tx.try_send(2);
    CO_ASSERT(!full.has_value());
    EXPECT_EQ(full.error().kind, ae::TrySendError<int>::Kind::Full);
    EXPECT_EQ(full.error().value, 2);

    // The sender goes in as a parameter, not a capture: parameters live in the coroutine's frame,
    // while the lambda object is gone at the end of this statement, before the task has finished.
    auto second = ae::spawn([](ae::Sender<int> tx) -> ae::Async<bool> {
      co_return (co_await tx.send(2)).has_value();
    }(tx));
    // A task that is slow to start is unfinished too, so a slow machine can't break the check that
    // follows.
    co_await ae::sleep(20ms);
    EXPECT_FALSE(second.is_finished()) << "the second send waits while the channel is full";
    // Taking the 1 frees the only slot. The join before the next receive shows that a send
    // completes once its value is queued, not once it is received.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_TRUE((co_await second.join()).value());
    EXPECT_EQ(co_await rx.recv(), 2);
  }());
}

TEST(ChannelTest, DroppedReceiverIsReportedAsClosedWithTheValue) {
  auto rt = multi();
  rt.block_on([]() -> ae::Async<void> {
    auto [tx, rx] = ae::channel<std::string>(1);
    // This fills the single slot, so the send in the task below can't complete while the receiver
    // lives.
    CO_ASSERT((co_await tx.send("queued")).has_value());
    auto waiting = ae::spawn([](ae::Sender<std::string> tx) -> ae::Async<std::string> {
      auto r = co_await tx.send("waiting");
      co_return r ? std::string("sent") : r.error().value;
    }(tx));
    co_await ae::sleep(10ms);
    { auto gone = std::move(rx); }
    EXPECT_EQ((co_await waiting.join()).value(), "waiting") << "a waiting send gets its value back";
    auto later = co_await tx.send("later");
    CO_ASSERT(!later.has_value());
    EXPECT_EQ(later.error().value, "later");
    EXPECT_TRUE(tx.is_closed());
    auto t = tx.try_send("try");
    CO_ASSERT(!t.has_value());
    // The first value was never received, yet the answer is Closed and not Full: a caller must not
    // retry here.
    EXPECT_EQ(t.error().kind, ae::TrySendError<std::string>::Kind::Closed);
  }());
}

TEST(ChannelTest, EndOfSendersComesAfterTheQueuedValues) {
  auto rt = multi();
  rt.block_on([]() -> ae::Async<void> {
    auto [tx, rx] = ae::channel<int>(4);
    // The channel ends only when both handles are gone, which is why both are dropped together
    // further down.
    auto tx2 = tx;
    EXPECT_EQ(rx.try_recv().error(), ae::TryRecvError::Empty);
    CO_ASSERT((co_await tx.send(1)).has_value());
    CO_ASSERT((co_await tx2.send(2)).has_value());
    { auto a = std::move(tx), b = std::move(tx2); }
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    // The two ways of receiving tell the end differently: recv gives an empty optional, try_recv
    // gives Disconnected. With a sender still alive, the empty queue above read as Empty.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), ae::TryRecvError::Disconnected);
  }());
}

TEST(ChannelTest, WaitingSendersAreServedInOrder) {
  // The order of the waiters has to be known for this test, hence the runtime that starts tasks in
  // spawn order.
  auto rt = single();
  auto got = rt.block_on([]() -> ae::Async<std::vector<int>> {
    auto [tx, rx] = ae::channel<int>(1);
    (void)co_await tx.send(0);
    std::vector<ae::Task<void>> senders;
    for (int i = 1; i <= 5; ++i)
      senders.push_back(ae::spawn([](ae::Sender<int> tx, int v) -> ae::Async<void> {
        (void)co_await tx.send(v);
      }(tx, i)));
    // All five senders must be waiting behind the queued 0 before the first receive. Each receive
    // then frees the slot for the one that has waited longest: 0 leaves and 1 enters, 1 leaves and
    // 2 enters.
    co_await settle();
    std::vector<int> out;
    for (int i = 0; i <= 5; ++i) out.push_back((co_await rx.recv()).value());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ChannelTest, AbandonedSendGivesUpItsPlace) {
  auto rt = multi();
  rt.block_on([]() -> ae::Async<void> {
    auto [tx, rx] = ae::channel<int>(1);
    (void)co_await tx.send(1);
    // Nobody receives, so the slot stays taken and the deadline passes. Unlike the plain timeout
    // below, this form returns the unsent value.
    auto r = co_await ae::send_until(tx, 2, ae::Deadline::after(10ms));
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind, ae::SendTimeoutError<int>::Kind::Elapsed);
    EXPECT_EQ(r.error().value, 2);
    // The timeout drops the pending send itself, and the 3 goes with it.
    auto dropped = co_await ae::timeout(10ms, tx.send(3));
    EXPECT_FALSE(dropped.has_value());
    EXPECT_EQ(co_await rx.recv(), 1);
    // Had either given-up send kept its place in line, receiving the 1 would have let a 2 or 3
    // into the slot.
    EXPECT_EQ(rx.try_recv().error(), ae::TryRecvError::Empty) << "neither abandoned value was queued";
    EXPECT_TRUE((co_await ae::send_until(tx, 4, ae::Deadline::after(1s))).has_value());
    EXPECT_EQ(co_await rx.recv(), 4);
  }());
}

TEST(OneshotTest, ValueOrClosed) {
  auto rt = multi();
  rt.block_on([]() -> ae::Async<void> {
    auto [tx, rx] = ae::oneshot_channel<int>();
    auto sender = ae::spawn([](ae::OneshotSender<int> tx) -> ae::Async<void> {
      co_await ae::sleep(5ms);
      (void)std::move(tx).send(5);
    }(std::move(tx)));
    EXPECT_EQ((co_await rx.recv()).value(), 5);

    auto [tx2, rx2] = ae::oneshot_channel<int>();
    // The sleep gives the receiver time to be waiting already when the sender goes. The sender is
    // destroyed as the coroutine ends, and that must wake the receiver with an error.
    ae::spawn([](ae::OneshotSender<int> tx) -> ae::Async<void> {
      auto held = std::move(tx);  // dropped without sending
      co_await ae::sleep(5ms);
    }(std::move(tx2))).detach();
    EXPECT_EQ((co_await rx2.recv()).error(), ae::OneshotClosed{}) << "the actor dropped its reply";

    auto [tx3, rx3] = ae::oneshot_channel<std::string>();
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    // Sending uses up the sender, so the value would be lost if the error didn't carry it back.
    auto back = std::move(tx3).send("reply");
    CO_ASSERT(!back.has_value());
    EXPECT_EQ(back.error(), "reply");
  }());
}

TEST(MutexTest, WaitersAreServedFirstComeFirstServed) {
  auto rt = single();
  auto order = rt.block_on([]() -> ae::Async<std::vector<int>> {
    ae::mutex::Mutex<std::vector<int>> m(std::vector<int>{});
    // The guard sits in an optional so that reset can release the lock at a chosen point, after
    // the waiters have lined up.
    std::optional<ae::mutex::OwnedMutexGuard<std::vector<int>>> held(co_await m.lock());
    std::vector<ae::Task<void>> waiters;
    for (int i = 1; i <= 5; ++i)
      waiters.push_back(ae::spawn([](ae::mutex::Mutex<std::vector<int>> m, int i) -> ae::Async<void> {
        auto g = co_await m.lock();
        co_await ae::sleep(1ms);  // held across a suspension point
        g->push_back(i);
      }(m, i)));
    // Lets the five tasks reach their lock call, in spawn order, while the lock is still held.
    co_await settle();
    EXPECT_FALSE(m.try_lock_owned().has_value()) << "held";
    held.reset();
    for (auto& w : waiters) (void)co_await w.join();
    auto g = m.try_lock_owned();
    // Returning an empty list makes the comparison outside fail, where dereferencing the empty
    // optional would be undefined behaviour.
    if (!g) co_return std::vector<int>{};
    co_return **g;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(MutexTest, TryLockLeavesTheHolderAlone) {
  ae::mutex::Mutex<int> m(1);
  auto g = m.try_lock_owned();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(m.try_lock_owned().has_value());
  **g = 2;
  // The second attempt can succeed only after this guard is gone. The 2 written through it must
  // then still be there.
  g.reset();
  auto again = m.try_lock_owned();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 2);
}

TEST(SemaphoreTest, PermitsReturnOnDropAndCloseWakesWaiters) {
  auto rt = multi();
  rt.block_on([]() -> ae::Async<void> {
    ae::Semaphore sem(1);
    auto p = sem.try_acquire();
    CO_ASSERT(p.has_value());
    EXPECT_FALSE(sem.try_acquire().has_value());
    p.reset();
    EXPECT_EQ(sem.available_permits(), 1u);
    // Keep this permit although nothing reads it: it is the only one, so without it the waiter
    // would acquire a permit and return true instead of being ended by close.
    auto held = co_await sem.acquire();
    auto waiter = ae::spawn([](ae::Semaphore s) -> ae::Async<bool> { co_return (co_await s.acquire()).has_value(); }(sem));
    co_await ae::sleep(5ms);
    sem.close();
    EXPECT_FALSE((co_await waiter.join()).value()) << "closed, not a wait without end";
  }());
}

TEST(BroadcastTest, LagIsReportedSkippedItemsVanishAndTheStreamEnds) {
  auto rt = multi();
  rt.block_on([]() -> ae::Async<void> {
    ae::broadcast::BroadcastSender<int> tx(2);
    // With no subscriber there is nobody to take the value, so it comes back as the error.
    auto nobody = tx.send(0);
    CO_ASSERT(!nobody.has_value());
    EXPECT_EQ(nobody.error(), 0);

    auto slow = tx.subscribe();
    // The function turns each event into an optional string: an empty result makes the stream move
    // on to the next event, and does not end it.
    ae::broadcast::BroadcastStream stream(tx.subscribe(), [](std::expected<int, ae::broadcast::Lagged> ev)
                                                              -> std::optional<std::string> {
      if (!ev) return "lagged " + std::to_string(ev.error().missed);
      if (*ev % 2 == 1) return std::nullopt;  // odd values are skipped
      return std::to_string(*ev);
    });
    // Each send reports two receivers, the slow one and the stream's. With room for two values, 4
    // and 5 remain and 1, 2 and 3 are lost to both, hence the 3 missed below.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i).value(), 2u);
    auto lag = co_await slow.recv();
    CO_ASSERT(lag && !lag->has_value());
    EXPECT_EQ(lag->error().missed, 3u);
    EXPECT_EQ((co_await slow.recv())->value(), 4) << "goes on with the oldest value held";

    std::vector<std::string> seen;
    seen.push_back((co_await stream.next()).value());
    seen.push_back((co_await stream.next()).value());
    { auto gone = std::move(tx); }
    // The 5 is still unread here, but it is odd, so the stream skips it and then finds the sender
    // gone.
    EXPECT_EQ(co_await stream.next(), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"lagged 3", "4"}));
  }());
}
