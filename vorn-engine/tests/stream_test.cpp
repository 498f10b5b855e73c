// Streamed runs on real children: delivery, bounds, stops and reaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn_engine/docker_engine.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using vorn_engine::CommandError;
using vorn_engine::CommandLimits;
using vorn_engine::DockerEngine;
using vorn_engine::EngineEvent;
using vorn_engine::OutputStream;
using vorn_engine::RunResult;

// Runs shell scripts through DockerEngine::stream() in place of docker, and checks both the events
// a consumer receives and the final result. The usual round is in the fixture's run(): open a
// channel, spawn a consumer, move the sender into stream(), await the run, then join the consumer.
// That order matters, because the consumer ends only when the run has let go of the sender;
// joining first would never finish. Tests that need a slow, missing or cancelling consumer build
// their own channel, and some pass a StreamMode to change what is kept and what the byte limit
// covers.
DockerEngine sh(const std::string& script) { return DockerEngine::from_parts("/bin/sh", {"-c", script}); }

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    ASSERT_TRUE(built);
    rt_.emplace(std::move(*built));
  }

  struct Outcome {
    RunResult result;
    std::vector<EngineEvent> events;
  };

  // Streams with a consumer that drains everything.
  Outcome run(const DockerEngine& e, CommandLimits limits, std::optional<ae::CancellationToken> cancel = {}) {
    return rt_->block_on([](DockerEngine e, CommandLimits limits,
                            std::optional<ae::CancellationToken> cancel) -> ae::Async<Outcome> {
      auto channel = ae::channel<EngineEvent>(16);
      auto tx = std::move(channel.first);
      auto rx = std::move(channel.second);
      // The receiver goes in as a parameter, so the coroutine's frame owns it. A capture would die
      // with the lambda temporary at the end of this statement, while the task is still running.
      auto consumer = ae::spawn([](ae::Receiver<EngineEvent> rx) -> ae::Async<std::vector<EngineEvent>> {
        std::vector<EngineEvent> got;
        while (auto ev = co_await rx.recv()) got.push_back(std::move(*ev));
        co_return got;
      }(std::move(rx)));
      auto op = e.stream(limits, std::move(tx), std::move(cancel));
      RunResult r = co_await std::move(op);
      auto join = consumer.join();
      auto events = co_await std::move(join);
      co_return Outcome{std::move(r), events ? std::move(*events) : std::vector<EngineEvent>{}};
    }(e, limits, std::move(cancel)));
  }

  std::optional<ae::Runtime> rt_;
};

const CommandLimits kLimits{1 << 20, std::chrono::seconds(30)};

TEST_F(StreamTest, DeliversEveryChunkAndKeepsACopy) {
  auto o = run(sh("printf out1; printf err1 >&2; printf out2; exit 4"), kLimits);
  ASSERT_TRUE(o.result) << o.result.error().text();
  // A non-zero exit status is reported in the result, not as an error.
  EXPECT_EQ(o.result->status, 4);
  EXPECT_EQ(o.result->stdout, "out1out2");
  EXPECT_EQ(o.result->stderr, "err1");
  std::string out;
  std::string err;
  // Order holds within a stream but not between the two, and chunk borders can fall anywhere, so
  // the bytes are gathered per stream.
  for (const auto& ev : o.events) (ev.stream == OutputStream::Stdout ? out : err) += ev.bytes;
  EXPECT_EQ(out, o.result->stdout);
  EXPECT_EQ(err, o.result->stderr);
}

TEST_F(StreamTest, NoOutputSendsNoEvent) {
  auto o = run(sh("exit 0"), {0, std::chrono::seconds(30)});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->status, 0);
  EXPECT_TRUE(o.result->stdout.empty());
  EXPECT_TRUE(o.events.empty());
}

TEST_F(StreamTest, ByteLimitIsExact) {
  auto exact = run(sh("printf 12345"), {5, std::chrono::seconds(30)});
  ASSERT_TRUE(exact.result) << exact.result.error().text();
  EXPECT_EQ(exact.result->stdout, "12345");

  // The sixth byte breaks the limit of five. The sleep keeps the child alive at that moment, so
  // the run has to stop it itself.
  auto over = run(sh("printf 123456; sleep 5"), {5, std::chrono::seconds(30)});
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().text(), "Docker CLI output exceeded 5 bytes and was reaped");

  auto zero = run(sh("printf x; sleep 5"), {0, std::chrono::seconds(30)});
  ASSERT_FALSE(zero.result);
  EXPECT_EQ(zero.result.error().kind(), CommandError::Kind::OutputLimitExceeded);
}

TEST_F(StreamTest, DeadlineStopsAndReaps) {
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the child to start even on a loaded machine, so that
  // the deadline passes while it runs.
  auto o = run(sh("sleep 30"), {1024, std::chrono::seconds(4)});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "Docker CLI exceeded its deadline and was reaped");
  // With a deadline of 4 seconds and a child that sleeps 30, ending within 25 shows the child was
  // stopped, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST_F(StreamTest, CancellationBeforeAndDuring) {
  ae::CancellationSource early;
  early.cancel();
  auto before = run(sh("echo never"), kLimits, early.token());
  ASSERT_FALSE(before.result);
  EXPECT_EQ(before.result.error().text(), "Docker CLI was cancelled");
  EXPECT_TRUE(before.events.empty());

  ae::CancellationSource later;
  auto o = rt_->block_on([](ae::CancellationSource src) -> ae::Async<RunResult> {
    auto channel = ae::channel<EngineEvent>(16);
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    auto consumer = ae::spawn([](ae::Receiver<EngineEvent> rx, ae::CancellationSource src) -> ae::Async<void> {
      // The first chunk proves the child runs; then the run is cancelled.
      if (co_await rx.recv()) src.cancel();
      // Reading on keeps the receiver open. Returning here would drop it, and the run could end
      // for a closed consumer in place of the cancellation.
      while (co_await rx.recv()) {
      }
    }(std::move(rx), src));
    auto op = sh("echo started; sleep 30").stream(kLimits, std::move(tx), src.token());
    co_return co_await std::move(op);
  }(later));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "Docker CLI was cancelled and was reaped");
}

TEST_F(StreamTest, OutputThatNeverPausesStillMeetsTheTokenAndTheDeadline) {
  // The child's output is queued ahead of the run most of the time, so the
  // run takes most items without waiting for them.
  const DockerEngine flood = sh("exec cat /dev/zero");
  const DockerEngine::StreamMode mode{.keep_output = false, .wait_for_consumer = true};
  // Runs the flood once. With a source the consumer cancels the run; without one no token is
  // passed and the deadline is left to end it.
  auto stream = [&](CommandLimits limits, std::optional<ae::CancellationSource> src) {
    return rt_->block_on([](DockerEngine e, CommandLimits limits, DockerEngine::StreamMode mode,
                            std::optional<ae::CancellationSource> src) -> ae::Async<RunResult> {
      auto channel = ae::channel<EngineEvent>(16);
      auto tx = std::move(channel.first);
      auto rx = std::move(channel.second);
      auto consumer = ae::spawn([](ae::Receiver<EngineEvent> rx,
                                   std::optional<ae::CancellationSource> src) -> ae::Async<void> {
        // A megabyte proves the flood runs; then the run is cancelled.
        std::size_t got = 0;
        while (auto ev = co_await rx.recv()) {
          got += ev->bytes.size();
          if (src && got >= (1 << 20)) src->cancel();
        }
      }(std::move(rx), src));
      std::optional<ae::CancellationToken> token;
      if (src) token = src->token();
      auto op = e.stream(limits, std::move(tx), std::move(token), mode);
      RunResult r = co_await std::move(op);
      auto join = consumer.join();
      co_await std::move(join);
      co_return r;
    }(flood, limits, mode, std::move(src)));
  };
  // Far more bytes than the flood can deliver in the time allowed, so the byte limit cannot be
  // what ends the run.
  const std::uint64_t unbounded = std::uint64_t{1} << 62;

  auto cancelled = stream({unbounded, std::chrono::seconds(60)}, ae::CancellationSource{});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Docker CLI was cancelled and was reaped");

  auto late = stream({unbounded, std::chrono::seconds(2)}, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Docker CLI exceeded its deadline and was reaped");
}

// A bound on the kept copy only: the consumer gets every byte, slowly, the
// result keeps the first `max_bytes`, and the run ends as the child does;
// the same run under the whole-run bound stops at it.
TEST_F(StreamTest, ABoundOnTheKeptCopyLetsTheOutputStreamOnPastIt) {
  // Standard output comes to 38,890 bytes: 2000 lines of 16 fixed characters each, and 6,890
  // digits in all. That is far past the 1000-byte bound used below.
  const DockerEngine many = sh("i=0; while [ $i -lt 2000 ]; do echo line-$i-of-output; i=$((i+1)); done; echo tail >&2");
  auto stream = [&](DockerEngine::StreamMode mode) {
    return rt_->block_on([](DockerEngine e, DockerEngine::StreamMode mode) -> ae::Async<std::pair<RunResult, std::string>> {
      auto channel = ae::channel<EngineEvent>(1);
      auto tx = std::move(channel.first);
      auto rx = std::move(channel.second);
      auto consumer = ae::spawn([](ae::Receiver<EngineEvent> rx) -> ae::Async<std::string> {
        std::string got;
        while (auto ev = co_await rx.recv()) {
          // Skips the stderr line, because the text is compared with the expected standard output
          // only.
          if (ev->stream == OutputStream::Stdout) got += ev->bytes;
          co_await ae::sleep(std::chrono::milliseconds(1));  // a reader slower than the child
        }
        co_return got;
      }(std::move(rx)));
      auto op = e.stream(CommandLimits{1000, std::chrono::seconds(60)}, std::move(tx), std::nullopt, mode);
      RunResult r = co_await std::move(op);
      auto join = consumer.join();
      auto got = co_await std::move(join);
      co_return std::pair{std::move(r), got ? std::move(*got) : std::string()};
    }(many, mode));
  };
  std::string all;
  for (int i = 0; i < 2000; ++i) all += "line-" + std::to_string(i) + "-of-output\n";
  auto [kept, streamed] = stream({.keep_output = true, .wait_for_consumer = true, .bound_kept_only = true});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->status, 0);
  EXPECT_EQ(streamed, all);
  // The bound covers both streams together. How it is shared out is left open, so stdout is only
  // checked to be a true prefix of the full output.
  EXPECT_LE(kept->stdout.size() + kept->stderr.size(), 1000u);
  EXPECT_EQ(kept->stdout, all.substr(0, kept->stdout.size()));
  // Only bound_kept_only is left out, and the same 1000 bytes now limit the whole run. How much
  // reached the consumer before the stop depends on timing, so part is not checked.
  auto [bounded, part] = stream({.keep_output = true, .wait_for_consumer = true});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().kind(), CommandError::Kind::OutputLimitExceeded);
}

TEST_F(StreamTest, LostOrStalledConsumer) {
  // The receiving half is gone before the first chunk.
  auto closed = rt_->block_on([]() -> ae::Async<RunResult> {
    auto channel = ae::channel<EngineEvent>(4);
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    { auto gone = std::move(rx); }
    // The echo makes the run try to deliver and so find the channel closed; the sleep leaves a
    // live child to be reaped.
    auto op = sh("echo hi; sleep 30").stream(kLimits, std::move(tx));
    co_return co_await std::move(op);
  }());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Docker CLI output consumer closed and was reaped");

  // A consumer that never reads: the run ends at its deadline as too slow.
  auto slow = rt_->block_on([]() -> ae::Async<RunResult> {
    auto channel = ae::channel<EngineEvent>(1);
    auto tx = std::move(channel.first);
    // Kept alive but unread: if it were dropped, the run would end for a closed consumer, as
    // above, not for a slow one.
    auto rx = std::move(channel.second);
    // At one five-byte "tick\n" every 0.05 seconds, about 100 bytes come in the one second
    // allowed. The byte limit stays far off, while the single slot soon fills.
    auto op = sh("while true; do echo tick; sleep 0.05; done")
                  .stream({1 << 20, std::chrono::seconds(1)}, std::move(tx));
    co_return co_await std::move(op);
  }());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "Docker CLI output consumer was too slow and was reaped");
}

TEST_F(StreamTest, SignalledChildAndAbandonedPipe) {
  // The shell closes both streams before it kills itself, so the output ends cleanly and only the
  // signal is left to report, as its negated number.
  auto killed = run(sh("echo before; exec 1>&- 2>&-; kill -9 $$"), kLimits);
  ASSERT_TRUE(killed.result) << killed.result.error().text();
  EXPECT_EQ(killed.result->status, -9);

  // A background descendant keeps stdout open after the child has exited.
  auto abandoned = run(sh("sleep 3 2>/dev/null & echo parent"), kLimits);
  // The sleep inherits stdout for 3 seconds but not stderr, so stdout alone is abandoned. The run
  // is an error although the shell exited normally, since more output might still have come.
  ASSERT_FALSE(abandoned.result);
  EXPECT_EQ(abandoned.result.error().kind(), CommandError::Kind::Incomplete);
  EXPECT_TRUE(abandoned.result.error().text().starts_with(
      "Docker CLI output did not complete cleanly: StdoutAbandoned"))
      << abandoned.result.error().text();
}

TEST_F(StreamTest, StartFailureIsSpawn) {
  auto o = run(DockerEngine::from_parts("vorn-no-such-program-here", {}), kLimits);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().kind(), CommandError::Kind::Spawn);
}

}  // namespace
