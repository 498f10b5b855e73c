/*
 * Exercises the three hand-over types of session_sync, a cell that keeps the newest value, a
 * bounded queue and a single-value handoff, at the moments where one side waits, leaves or is
 * cancelled. Waits under test are driven through run on a private context, while the other side
 * acts from a plain thread, from the process runtime or from the test body itself. Short sleeps
 * only give a waiter time to get going; the expected results rest on joins, drains and futures.
 */
#include "velquist/session_sync.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "velquist/process_runtime.hpp"

namespace velquist::session_sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine to completion on a fresh single-threaded context.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  // Returns once the context has no work left, so the completion handler has already filled either
  // err or out. An exception from the coroutine is rethrown in the calling test.
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

TEST(LatestCell, ReceiversSeeTheNewestValueAndTheSenderGoing) {
  auto [tx, rx] = make_latest<int>(0);
  auto rx2 = tx.subscribe();
  // A change made on another thread wakes a waiter on this one.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(1);
    tx.send(2);
  });
  bool changed = run([](LatestReceiver<int>& r) -> asio::awaitable<bool> {
    co_return co_await r.changed();
  }(rx));
  // The waiter may wake after the first send, when the cell still holds 1. Only after the join are
  // both sends done and the thread's sender gone, so the checks below can't race.
  t.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_TRUE(rx.senders_gone());
  // The second receiver still has an unseen change: it gets it first, then
  // learns that no sender is left.
  EXPECT_TRUE(run([](LatestReceiver<int>& r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx2)));
  EXPECT_EQ(rx2.borrow_and_update(), 2);
  EXPECT_FALSE(run([](LatestReceiver<int>& r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx2)));
}

TEST(BoundedChannel, SenderWaitsWhileFullAndReceiverDrainsAfterTheEnd) {
  auto [tx, rx] = make_channel<std::string>(2);
  auto& rt = process_runtime::runtime();
  std::atomic<int> sent{0};
  // The producer runs on the process runtime, the consumer on its own context.
  asio::co_spawn(rt, [](ChannelSender<std::string> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
    // The sender is a by-value parameter, so it lives in the coroutine frame and goes away when
    // the loop ends. That is what later gives the drain its empty item.
    for (int i = 0; i < 5; ++i) {
      if (!co_await tx.send(std::to_string(i))) co_return;
      ++sent;
    }
  }(std::move(tx), sent), asio::detached);
  // Nobody reads: the producer stops at the capacity.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sent.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Gives the third send time to complete if the limit of 2 were not kept; the count must still be
  // 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);
  auto all = run([](ChannelReceiver<std::string>& rx) -> asio::awaitable<std::string> {
    std::string got;
    for (;;) {
      std::optional<std::string> item = co_await rx.recv();
      if (!item) break;
      got += *item;
    }
    co_return got;
  }(rx));
  EXPECT_EQ(all, "01234");
  EXPECT_TRUE(rx.is_finished());
}

TEST(BoundedChannel, DroppingTheReceiverFailsWaitingSendersAndDropsQueuedItems) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  ASSERT_TRUE(tx.try_send(item));
  // From here the queued copy is the sole owner of the 7, so watch expires exactly when the queue
  // lets go of it.
  item.reset();
  auto sender = asio::co_spawn(process_runtime::runtime(),
                               [](ChannelSender<std::shared_ptr<int>>& tx) -> asio::awaitable<bool> {
                                 co_return co_await tx.send(std::make_shared<int>(8));
                               }(tx), asio::use_future);
  std::this_thread::sleep_for(20ms);
  rx.close();
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, DroppedSenderGivesNothingAndAWaitCanBeCancelled) {
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(run(rx.recv()), std::optional<int>(5));
  }
  {
    // A wait that loses a race is cancelled cleanly and the value stays.
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_oneshot<int>();
    auto winner = run([](OneshotReceiver<int>& rx) -> asio::awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      // The index tells who won: 0 for the receive, 1 for the timer. Nothing has been sent yet, so
      // the timer wins after 10 ms.
      auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
      co_return static_cast<int>(r.index());
    }(rx));
    EXPECT_EQ(winner, 1);
    EXPECT_TRUE(tx.send(6));
    EXPECT_EQ(run(rx.recv()), std::optional<int>(6));
  }
}

}  // namespace
}  // namespace velquist::session_sync
