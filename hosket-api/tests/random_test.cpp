// Secure random bytes on a real runtime and its blocking pool.

#include "hosket_api/random.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <future>

namespace ae = hosket_api::async_engine;
namespace rnd = hosket_api::random;
using namespace std::chrono_literals;
using Bytes = std::expected<std::vector<std::uint8_t>, rnd::RandomError>;

namespace {

ae::Runtime rt() { return ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value(); }

// Drives an operation on a plain event loop that is not a hosket-api runtime.
Bytes on_bare_loop(ae::Async<Bytes> op) {
  boost::asio::io_context io;
  std::optional<Bytes> out;
  // Parameters, not captures: the coroutine outlives the lambda object.
  boost::asio::co_spawn(
      io,
      [](std::optional<Bytes>* out, ae::Async<Bytes> op) -> ae::Async<void> { *out = co_await std::move(op); }(
          &out, std::move(op)),
      boost::asio::detached);
  // run returns when the loop has no work left, so the coroutine has stored its result before out
  // is dereferenced.
  io.run();
  return *out;
}

// By default there is a single permit, so one request that is still running is enough to exhaust
// the source.
rnd::SecureRandom source(std::size_t c = 1, std::chrono::nanoseconds t = 3s) {
  return rnd::SecureRandom::create(c, t).value();
}

}  // namespace

TEST(SecureRandomTest, LimitsAreCheckedWhenBuilt) {
  struct Case {
    std::size_t concurrency;
    std::chrono::nanoseconds timeout;
    // The cases stand on both sides of each bound: 1 to 64 permits, and a timeout above zero up to
    // and including 86400 seconds. One nanosecond more is refused.
    bool ok;
  } cases[] = {
      {0, 3s, false},
      {65, 3s, false},
      {1, 0ns, false},
      {1, std::chrono::seconds(86400) + 1ns, false},
      {64, std::chrono::seconds(86400), true},
      {1, 1ns, true},
  };
  for (const auto& c : cases) {
    auto r = rnd::SecureRandom::create(c.concurrency, c.timeout);
    EXPECT_EQ(r.has_value(), c.ok) << c.concurrency << " " << c.timeout.count();
    if (!r) {
      EXPECT_EQ(r.error(), rnd::RandomError::InvalidLimits);
    }
  }
}

TEST(SecureRandomTest, ErrorTextsAreFixed) {
  using E = rnd::RandomError;
  std::pair<E, const char*> cases[] = {
      {E::InvalidLimits, "invalid secure entropy limits"},
      {E::ByteLimitExceeded, "secure entropy request exceeds byte limit"},
      {E::CapacityExhausted, "secure entropy capacity exhausted"},
      {E::RuntimeMissing, "secure entropy requires an active async runtime"},
      {E::EntropyUnavailable, "operating-system secure entropy unavailable"},
      {E::DeadlineExpired, "secure entropy deadline expired"},
      {E::RequestCancelled, "secure entropy request cancelled"},
      {E::WorkerFailed, "secure entropy worker failed"},
  };
  for (auto [e, text] : cases) EXPECT_EQ(rnd::random_error_text(e), text);
}

TEST(SecureRandomTest, WithoutARuntimeOnlyTheChecksBeforeTheRuntimeAnswer) {
  auto src = source();
  // The three requests show the order of the checks. Zero bytes succeed with no runtime at all,
  // 65537 bytes are refused for their size, and one byte passes both checks and then fails for
  // lack of a runtime.
  auto empty = on_bare_loop(src.bytes(0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(on_bare_loop(src.bytes(1)).error(), rnd::RandomError::RuntimeMissing);
  EXPECT_EQ(on_bare_loop(src.bytes(65537)).error(), rnd::RandomError::ByteLimitExceeded);
}

TEST(SecureRandomTest, FullLimitIsFetchedIn256ByteCalls) {
  auto runtime = rt();
  // The counters are atomic and shared because the fill function runs on another thread and keeps
  // its own hold on them.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto biggest = std::make_shared<std::atomic<std::size_t>>(0);
  auto r = runtime.block_on(source().bytes_with(65536, [calls, biggest](std::uint8_t* b, std::size_t n) {
    calls->fetch_add(1);
    if (n > biggest->load()) biggest->store(n);
    return rnd::os_entropy_fill(b, n);
  }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 65536u);
  // 256 calls, none above 256 bytes, must make up 65536 bytes, so each call asked for exactly 256.
  EXPECT_EQ(calls->load(), 256);
  EXPECT_EQ(biggest->load(), 256u);
}

TEST(SecureRandomTest, RealBytesDiffer) {
  auto runtime = rt();
  auto src = source();
  auto a = runtime.block_on(src.bytes(32));
  auto b = runtime.block_on(src.bytes(32));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte results are equal with a chance of 1 in 2^256, so a match would mean that
  // the bytes are not random.
  EXPECT_NE(*a, *b);
}

// A source of one permit serves requests made one after another: the
// permit is back before the first caller has its bytes.
TEST(SecureRandomTest, OnePermitServesRequestsOneAfterAnother) {
  auto runtime = rt();
  auto src = source();
  // A permit given back too late would make some round fail with CapacityExhausted; many rounds
  // make such a race likely to show.
  for (int i = 0; i < 200; ++i) {
    auto r = runtime.block_on(src.bytes(8));
    ASSERT_TRUE(r.has_value()) << "request " << i << ": " << rnd::random_error_text(r.error());
  }
}

TEST(SecureRandomTest, FailingEntropyGivesNoPartialBytes) {
  auto runtime = rt();
  int calls = 0;
  auto r = runtime.block_on(source().bytes_with(600, [&calls](std::uint8_t* b, std::size_t n) {
    // 600 bytes need three calls, of 256, 256 and 88 bytes. The second one reports an errno value,
    // so the 256 bytes already fetched must be dropped and the third call must not happen.
    if (++calls == 2) return EIO;
    return rnd::os_entropy_fill(b, n);
  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), rnd::RandomError::EntropyUnavailable);
  EXPECT_EQ(calls, 2) << "stops at the first failing call";
}

TEST(SecureRandomTest, BusyWorkerExhaustsCapacityAndOutlivesItsDeadline) {
  auto runtime = rt();
  auto src = source(1, 30ms);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  auto slow = [gate, entered](std::uint8_t* b, std::size_t n) {
    // A promise can be set just once. 16 bytes fit into a single call, so this line runs one time.
    entered->set_value();
    gate.wait();
    return rnd::os_entropy_fill(b, n);
  };
  // The deadline answers the caller after 30 ms although the worker is still stuck at the gate;
  // the worker itself is not interrupted.
  auto first = runtime.block_on(src.bytes_with(16, slow));
  EXPECT_EQ(first.error(), rnd::RandomError::DeadlineExpired);
  // The worker still holds the only permit.
  auto second = runtime.block_on(src.bytes(16));
  EXPECT_EQ(second.error(), rnd::RandomError::CapacityExhausted);
  release.set_value();
  // Once the worker ends its permit is back.
  Bytes third = std::unexpected(rnd::RandomError::CapacityExhausted);
  // The worker gives its permit back at some moment after the release, so a refusal is retried,
  // with pauses that add up to about one second.
  for (int i = 0; i < 500 && !third; ++i) {
    third = runtime.block_on(src.bytes(16));
    if (!third) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(third.has_value());
}

TEST(SecureRandomTest, SecondRequestWhileTheFirstRunsIsRefusedAtOnce) {
  auto runtime = rt();
  // A long deadline, so the first request does not expire while the gate holds it.
  auto src = source(1, 10s);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto r = runtime.block_on([](rnd::SecureRandom src, std::shared_future<void> gate,
                               std::promise<void> release) -> ae::Async<std::pair<Bytes, Bytes>> {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    // Spawned as a task of its own so that it runs beside this coroutine, which goes on to make
    // the second request.
    auto first = ae::spawn(src.bytes_with(8, [gate, entered](std::uint8_t* b, std::size_t n) {
      entered->store(true);
      gate.wait();
      return rnd::os_entropy_fill(b, n);
    }));
    while (!entered->load()) co_await ae::sleep(1ms);
    // The entered flag has shown that the first request holds the permit. The gate opens only
    // after this await, so a source that queued the request would get stuck here until a deadline
    // instead of refusing at once.
    Bytes second = co_await src.bytes(8);
    release.set_value();
    auto f = co_await first.join();
    co_return std::pair{std::move(f.value()), std::move(second)};
  }(src, gate, std::move(release)));
  EXPECT_TRUE(r.first.has_value());
  EXPECT_EQ(r.second.error(), rnd::RandomError::CapacityExhausted);
}
