// The async toolkit across threads and event loops: latest-value cells,
// wake-ups, and the bounded channel's end, drain and release.
#include "vorn_base/sync.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vorn_base::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine to completion on a fresh single-threaded context on
// the calling thread.
template <class T>
T run(Async<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

void run(Async<void> aw) {
  asio::io_context io;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

// An event loop of its own on another thread, standing for another runtime.
struct OtherLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~OtherLoop() {
    work.reset();
    thread.join();
  }
};

Async<bool> changed_of(LatestReceiver<int>& r) {
  bool changed = co_await r.changed();
  co_return changed;
}

TEST(LatestCell, ReceiversSeeTheNewestValueAndTheSenderGoing) {
  auto [tx, rx] = latest_cell<int>(0);
  auto rx2 = tx.subscribe();
  // A change made on another thread wakes a waiter on this one, and the
  // waiter goes on on its own thread.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(1);
    tx.send(2);
  });
  std::thread::id resumed_on;
  auto waiter = [&](LatestReceiver<int>& r) -> Async<bool> {
    bool changed = co_await r.changed();
    resumed_on = std::this_thread::get_id();
    co_return changed;
  };
  bool changed = run(waiter(rx));
  t.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_TRUE(rx.senders_gone());
  // The second receiver still has an unseen change: it gets it first, then
  // learns that no sender is left.
  EXPECT_TRUE(rx2.has_changed());
  EXPECT_TRUE(run(changed_of(rx2)));
  EXPECT_EQ(rx2.borrow_and_update(), 2);
  EXPECT_FALSE(run(changed_of(rx2)));
}

TEST(Notify, OnePermitIsStoredAndAWaiterOnAnotherLoopIsWoken) {
  Notify n;
  n.notify();
  n.notify();
  // One stored permit, however many notifications: the first wait takes it
  // at once, the second waits for the next notification.
  run(n.wait());
  OtherLoop other;
  auto second = asio::co_spawn(other.io, n.wait(), asio::use_future);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  n.notify();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  second.get();
}

TEST(Notify, ChannelAndOneshotTellOfArrivalsAndOfTheirEnd) {
  auto wake = std::make_shared<Notify>();
  auto [tx, rx] = channel<int>(4);
  auto [once_tx, once_rx] = oneshot_channel<int>();
  rx.set_notify(wake);
  once_rx.set_notify(wake);
  OtherLoop other;
  auto woken = [&] {
    auto f = asio::co_spawn(other.io, wake->wait(), asio::use_future);
    return f.wait_for(5s) == std::future_status::ready;
  };
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(woken());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_FALSE(rx.is_finished());
  tx.reset();
  EXPECT_TRUE(woken());
  EXPECT_TRUE(rx.is_finished());
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(once_rx.try_recv().error(), TryRecvError::Empty);
  { auto gone = std::move(once_tx); }
  EXPECT_TRUE(woken());
  EXPECT_TRUE(once_rx.is_finished());
}

TEST(BoundedChannel, SenderWaitsWhileFullAndReceiverDrainsAfterTheEnd) {
  auto [tx, rx] = channel<std::string>(2);
  std::atomic<int> sent{0};
  OtherLoop other;
  // The producer runs on the other loop, the consumer on this thread's own.
  auto producer = [](Sender<std::string> tx, std::atomic<int>& sent) -> Async<void> {
    for (int i = 0; i < 5; ++i) {
      auto r = co_await tx.send(std::to_string(i));
      if (!r) co_return;
      ++sent;
    }
  };
  asio::co_spawn(other.io, producer(std::move(tx), sent), asio::detached);
  // Nobody reads: the producer stops at the capacity.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sent.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);
  auto drain = [](Receiver<std::string>& rx) -> Async<std::string> {
    std::string got;
    for (;;) {
      std::optional<std::string> item = co_await rx.recv();
      if (!item) break;
      got += *item;
    }
    co_return got;
  };
  EXPECT_EQ(run(drain(rx)), "01234");
  EXPECT_TRUE(rx.is_finished());
}

TEST(BoundedChannel, ClosingTheReceiverFailsWaitingSendersAndDropsQueuedItems) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  ASSERT_TRUE(tx.try_send(item).has_value());
  item.reset();
  OtherLoop other;
  auto send_eight = [](Sender<std::shared_ptr<int>>& tx) -> Async<int> {
    auto r = co_await tx.send(std::make_shared<int>(8));
    co_return r ? 0 : *r.error().value;
  };
  auto sender = asio::co_spawn(other.io, send_eight(tx), asio::use_future);
  EXPECT_EQ(sender.wait_for(20ms), std::future_status::timeout);
  rx.close();
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sender.get(), 8) << "the waiting send gets its value back";
  EXPECT_TRUE(watch.expired()) << "the queued value was dropped";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(Sender<int>().is_closed()) << "a sender of no channel sends nowhere";
  EXPECT_EQ(Sender<int>().try_send(3).error().kind, TrySendError<int>::Kind::Closed);
}

TEST(BoundedChannel, ReservedBatchesTakeOnlyFreeRoomAndKeepTheSendersOrder) {
  auto [tx, rx] = channel<int>(3);
  auto batch = tx.try_reserve_many(8);
  EXPECT_EQ(batch.size(), 3u) << "no more than the free room";
  EXPECT_TRUE(tx.try_reserve_many(1).empty());
  EXPECT_EQ(tx.try_send(9).error().kind, TrySendError<int>::Kind::Full);
  std::vector<int> values{1, 2};
  ASSERT_TRUE(batch.send(values));
  EXPECT_EQ(batch.size(), 1u);
  batch.release();  // the slot not used is free again
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);

  // A sender waiting for room keeps its turn: a slot a receive frees goes to
  // it, not to a later batch, and a batch that waits is served after it.
  ASSERT_TRUE(tx.try_send(4).has_value());
  ASSERT_TRUE(tx.try_send(5).has_value());
  ASSERT_TRUE(tx.try_send(6).has_value());
  OtherLoop other;
  auto waiting = asio::co_spawn(other.io, [](Sender<int>& tx) -> Async<bool> {
    auto r = co_await tx.send(7);
    co_return r.has_value();
  }(tx), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  auto batch_waiting = asio::co_spawn(other.io, [](Sender<int>& tx) -> Async<std::size_t> {
    auto r = co_await tx.reserve_many(8);
    if (!r) co_return 0;
    std::vector<int> values(r->size(), 8);
    EXPECT_TRUE(r->send(values));
    co_return values.size();
  }(tx), asio::use_future);
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_TRUE(tx.try_reserve_many(1).empty());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(batch_waiting.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(rx.try_recv().value(), 5);
  ASSERT_EQ(batch_waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(batch_waiting.get(), 1u) << "the one slot freed, nothing else was free";
  EXPECT_EQ(rx.try_recv().value(), 6);
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().value(), 8);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);

  auto held = tx.try_reserve_many(2);
  ASSERT_EQ(held.size(), 2u);
  rx.close();
  EXPECT_TRUE(tx.try_reserve_many(1).empty()) << "no room is given once the receiver is gone";
  std::vector<int> late{5};
  EXPECT_FALSE(held.send(late));
  EXPECT_TRUE(Sender<int>().try_reserve_many(1).empty());
}

TEST(BoundedChannel, ClosingWakesAReceiveWaitingOnTheSameLoop) {
  auto [tx, rx] = channel<int>(1);
  auto body = [](Receiver<int>& rx) -> Async<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer later(ex, 10ms);
    later.async_wait([&rx](boost::system::error_code) { rx.close(); });
    std::optional<int> got = co_await rx.recv();
    co_return got.has_value();
  };
  EXPECT_FALSE(run(body(rx)));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Oneshot, DroppedSenderGivesClosedAndAWaitCanBeCancelled) {
  {
    auto [tx, rx] = oneshot_channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(rx.recv()).error(), OneshotClosed{});
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_TRUE(std::move(tx).send(5).has_value());
    EXPECT_EQ(run(rx.recv()).value(), 5);
  }
  {
    // A wait that loses a race is cancelled cleanly and the value stays.
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = oneshot_channel<int>();
    auto race = [](OneshotReceiver<int>& rx) -> Async<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
      co_return static_cast<int>(r.index());
    };
    EXPECT_EQ(run(race(rx)), 1);
    EXPECT_TRUE(std::move(tx).send(6).has_value());
    EXPECT_EQ(run(rx.recv()).value(), 6);
  }
}

}  // namespace
}  // namespace vorn_base::sync
