#include "velquist/async_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "velquist/process_runtime.hpp"
#include "vorn_test/support.hpp"

namespace velquist {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Event = AsyncProcessSessionEvent;

// Every test drives its session from a single-threaded context of its own,
// as a caller on another runtime would.
template <class T>
T on_caller(asio::awaitable<T> body, std::chrono::seconds limit = 60s) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(limit);
  if (fut.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "test body did not finish in time";
    std::abort();
  }
  return fut.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

SessionOptions opts(std::size_t chunks = 16, std::size_t bytes = 4096, bool kill_on_release = false,
                    std::optional<std::chrono::nanoseconds> post_exit = std::nullopt) {
  SessionOptions o;
  o.max_queued_chunks = chunks;
  o.max_chunk_bytes = bytes;
  o.kill_on_release = kill_on_release;
  o.post_exit_read_timeout = post_exit;
  return o;
}

AsyncProcessSession sh(const std::string& script, SessionOptions o) {
  AsyncProcessBuilder b("/bin/sh");
  b.args({"-c", script});
  return std::move(b).session(o);
}

// Whether a wait's status is that of a child that exited with `code`.
template <class Status>
bool exited_with(const Status& status, int code) {
  return status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

struct Collected {
  std::string out, err;
  std::vector<Event> finals;  // Eof, Abandoned, Error events in order
  std::size_t largest_chunk = 0;
};

asio::awaitable<Collected> drain(AsyncProcessSessionOutput& output) {
  Collected c;
  for (;;) {
    std::optional<Event> e = co_await output.recv();
    if (!e) break;
    if (e->kind == Event::Kind::Chunk) {
      (e->stream == SessionStream::Stdout ? c.out : c.err) += e->bytes;
      c.largest_chunk = std::max(c.largest_chunk, e->bytes.size());
    } else {
      c.finals.push_back(*e);
    }
  }
  co_return c;
}

// Reads the output to its end and waits for the child: it wrote `out` to
// standard output and exited with 0.
asio::awaitable<void> expect_clean_end(AsyncProcessSessionControl& control, AsyncProcessSessionOutput& output,
                                       std::string out) {
  auto c = co_await drain(output);
  EXPECT_EQ(c.out, out);
  EXPECT_TRUE(exited_with(co_await control.wait(), 0));
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls until the pid has been reaped by its parent, with a deadline.
bool wait_gone(pid_t pid, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The pids whose parent is this process, running or not yet reaped.
std::set<pid_t> own_children() {
  std::set<pid_t> pids;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self)
      pids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return pids;
}

// ---------------------------------------------------------------------------

TEST(SessionOptions, ValidationTable) {
  constexpr std::uint64_t two61 = std::uint64_t{1} << 61;
  struct Case {
    std::uint64_t chunks, bytes;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {1, 1, nullptr},
      {0, 1, "max_queued_chunks must be greater than zero"},
      {1, 0, "max_chunk_bytes must be greater than zero"},
      {0, 0, "max_queued_chunks must be greater than zero"},
      {two61, 1, "max_queued_chunks exceeds the runtime's bounded-queue capacity"},
      {two61 - 1, 1, nullptr},
      // (chunks + 4) * bytes one above 2^64 - 1: 2^32 * (2^32 + 1) = 2^64 + 2^32.
      {(std::uint64_t{1} << 32) - 3, (std::uint64_t{1} << 32) + 1,
       "session output byte bound overflows the unsigned machine-size type"},
      // Exactly 2^64 - 1 = (2^32 - 1) * (2^32 + 1) fits.
      {(std::uint64_t{1} << 32) - 5, (std::uint64_t{1} << 32) + 1, nullptr},
  };
  for (const auto& c : cases) {
    SessionOptions o = opts(c.chunks, c.bytes);
    auto r = validate_session_options(o);
    SCOPED_TRACE(testing::Message() << c.chunks << " x " << c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::Io);
    ASSERT_TRUE(r.error().io.has_value());
    EXPECT_EQ(r.error().io->kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().io->text(), c.error);
  }
}

TEST(AsyncProcessSession, InvalidOptionsStartNothing) {
  auto session = sh("exit 0", opts(0, 16));
  auto r = on_caller(session.start());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Io);
  EXPECT_FALSE(session.started());
}

TEST(AsyncProcessSession, MissingProgramFailsWithSpawnAndLeavesNoHalves) {
  AsyncProcessBuilder b("/nonexistent/vorn-no-such-program");
  auto session = std::move(b).session(opts());
  auto r = on_caller(session.start());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Spawn);
  ASSERT_TRUE(r.error().io.has_value());
  EXPECT_EQ(r.error().io->kind, IoErrorKind::NotFound);
  EXPECT_EQ(std::move(session).into_parts().error().kind, ProcessErrorKind::NotRunning);
}

TEST(AsyncProcessSession, SecondStartIsRefusedAndLeavesTheChildAlone) {
  auto session = sh("echo once", opts());
  on_caller([](AsyncProcessSession& s) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto again = co_await s.start();
    EXPECT_EQ(again.error().kind, ProcessErrorKind::AlreadyStarted);
    EXPECT_EQ(again.error().text(), "process already started");
    auto [control, output] = *std::move(s).into_parts();
    co_await expect_clean_end(control, output, "once\n");
    co_return 0;
  }(session));
}

TEST(AsyncProcessSession, AdmissionGateIsPassedAndItsPermitHeldOnlyAcrossTheSpawn) {
  struct Gate : SpawnAdmitter {
    bool refuse = false;
    std::weak_ptr<void> last;
    std::expected<SpawnPermit, IoError> admit() override {
      if (refuse) return std::unexpected(IoError::custom(IoErrorKind::WouldBlock, "no slot free"));
      auto permit = std::make_shared<int>(1);
      last = permit;
      return permit;
    }
  };
  auto gate = std::make_shared<Gate>();
  {
    AsyncProcessBuilder b("/bin/true");
    b.spawn_admission(gate);
    auto session = std::move(b).session(opts());
    ASSERT_TRUE(on_caller(session.start()).has_value());
    EXPECT_TRUE(gate->last.expired());
  }
  gate->refuse = true;
  AsyncProcessBuilder b("/bin/true");
  b.spawn_admission(gate);
  auto session = std::move(b).session(opts());
  auto r = on_caller(session.start());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Spawn);
  EXPECT_EQ(r.error().io->text(), "no slot free");
}

// A start given up while it waits for the spawn leaves nobody holding the
// child: the actor spawns it anyway, finds the start gone and, the session
// being released, kills and reaps it. The caller's own timer acts while the
// spawn is still pending, since the spawn never runs on the caller's thread.
TEST(AsyncProcessSession, StartCancelledWhileAwaitingTheSpawnLeavesNoChild) {
  struct Gate : SpawnAdmitter {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> spawned;
    std::expected<SpawnPermit, IoError> admit() override {
      opened.wait();
      return SpawnPermit(new int(1), [this](int* p) {
        delete p;
        spawned.set_value();
      });
    }
  };
  const auto before = own_children();
  auto gate = std::make_shared<Gate>();
  auto spawned = gate->spawned.get_future();
  AsyncProcessBuilder b("/bin/sh");
  b.args({"-c", "exec sleep 30"});
  b.spawn_admission(gate);
  auto session = std::move(b).session(opts(16, 4096, true));
  const bool timer_won = on_caller([](AsyncProcessSession& s) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (s.start() || sleep_for(0ms));
    co_return raced.index() == 1;
  }(session));
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(std::move(session).into_parts().error().kind, ProcessErrorKind::NotRunning);
  gate->open.set_value();
  ASSERT_EQ(spawned.wait_for(20s), std::future_status::ready);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto left = own_children();
  while (!std::includes(before.begin(), before.end(), left.begin(), left.end()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    left = own_children();
  }
  EXPECT_TRUE(std::includes(before.begin(), before.end(), left.begin(), left.end()));
}

TEST(AsyncProcessSession, BackPressureStopsTheChildAndLosesNoByte) {
  // Far more than the queue (4 x 512 bytes) and the pipe buffer together.
  constexpr int kLines = 200000;
  auto session = sh("seq 1 " + std::to_string(kLines) + "; echo finished >&2", opts(4, 512));
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
  on_caller([](AsyncProcessSession& s, const std::string& expected) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    // Nobody reads: the child must still be blocked on its output.
    co_await sleep_for(300ms);
    EXPECT_EQ(control.exit_state().kind, SessionExitState::Kind::Running);
    auto c = co_await drain(output);
    EXPECT_EQ(c.out.size(), expected.size());
    EXPECT_TRUE(c.out == expected);
    EXPECT_EQ(c.err, "finished\n");
    EXPECT_LE(c.largest_chunk, 512u);
    EXPECT_EQ(c.finals.size(), 2u);
    for (auto& f : c.finals) EXPECT_EQ(f.kind, Event::Kind::Eof);
    EXPECT_TRUE((co_await control.wait()).has_value());
    EXPECT_TRUE((co_await control.output_shutdown().wait()).has_value());
    co_return 0;
  }(session, expected));
}

// A pump reads as much of its pipe as the event channel has room for; one
// stream's room must never be held while that stream is silent and the
// child is stuck writing the other one.
TEST(AsyncProcessSession, BothStreamsFlowThroughAOneSlotQueueInLargeBursts) {
  // Each burst is several times the pipe buffer and goes to one stream only.
  const std::string script =
      "for s in 1 2 3 4; do head -c 300000 /dev/zero | tr '\\0' \"$s\" >&$(( 1 + s % 2 )); done";
  struct Case {
    std::size_t queue, chunk;
  } cases[] = {{1, 4096}, {2, 8192}, {64, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queue << " x " << c.chunk);
    auto session = sh(script, opts(c.queue, c.chunk));
    auto collected = on_caller([](AsyncProcessSession& s) -> asio::awaitable<Collected> {
      EXPECT_TRUE((co_await s.start()).has_value());
      auto [control, output] = *std::move(s).into_parts();
      auto got = co_await drain(output);
      EXPECT_TRUE((co_await control.wait()).has_value());
      co_return got;
    }(session));
    EXPECT_TRUE(collected.err == std::string(300000, '1') + std::string(300000, '3'));
    EXPECT_TRUE(collected.out == std::string(300000, '2') + std::string(300000, '4'));
    EXPECT_LE(collected.largest_chunk, c.chunk);
    ASSERT_EQ(collected.finals.size(), 2u);
    for (auto& f : collected.finals) EXPECT_EQ(f.kind, Event::Kind::Eof);
  }
}

// Each session lives on one worker's loop: more sessions at once than there
// are workers share them, and every one is served whole, its streams in
// order and its own exit status, while the others run beside it.
TEST(AsyncProcessSession, SessionsStartedTogetherOnFewWorkersAreEachServedWhole) {
  const int n = static_cast<int>(3 * process_runtime::worker_threads());
  asio::io_context io;
  std::vector<std::future<std::pair<Collected, int>>> results;
  for (int i = 0; i < n; ++i) {
    const std::string script = "for k in 1 2 3; do printf 'o%s.%s ' " + std::to_string(i) +
                               " $k; printf 'e%s.%s ' " + std::to_string(i) + " $k >&2; sleep 0.02; done; exit " +
                               std::to_string(i % 7);
    results.push_back(asio::co_spawn(
        io,
        [](AsyncProcessSession s) -> asio::awaitable<std::pair<Collected, int>> {
          auto started = co_await s.start();
          if (!started) co_return std::pair<Collected, int>{Collected{}, -1};
          auto [control, output] = *std::move(s).into_parts();
          auto got = co_await drain(output);
          auto status = co_await control.wait();
          co_return std::pair<Collected, int>{std::move(got), status ? *status : -1};
        }(sh(script, opts(2, 64))),
        asio::use_future));
  }
  io.run_for(60s);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i].wait_for(0s), std::future_status::ready);
    auto [c, status] = results[i].get();
    const std::string id = std::to_string(i);
    EXPECT_EQ(c.out, "o" + id + ".1 o" + id + ".2 o" + id + ".3 ");
    EXPECT_EQ(c.err, "e" + id + ".1 e" + id + ".2 e" + id + ".3 ");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), i % 7);
    ASSERT_EQ(c.finals.size(), 2u);
    for (auto& f : c.finals) EXPECT_EQ(f.kind, Event::Kind::Eof);
  }
}

TEST(AsyncProcessSession, StdinWritesReachTheChildAndCloseEndsIt) {
  auto session = sh("cat", opts(4, 8));
  on_caller([](AsyncProcessSession& s) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    { auto w = co_await control.write_stdin("hello, "); EXPECT_TRUE(w.has_value()) << w.error().debug(); }
    EXPECT_TRUE((co_await control.write_stdin("12345678")).has_value());  // exactly max_chunk_bytes
    auto too_long = co_await control.write_stdin("123456789");
    EXPECT_EQ(too_long.error().kind, ProcessErrorKind::Io);
    EXPECT_EQ(too_long.error().io->kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(too_long.error().io->text(), "session stdin write exceeds max_chunk_bytes");
    EXPECT_TRUE((co_await control.write_stdin("")).has_value());
    EXPECT_TRUE((co_await control.close_stdin()).has_value());
    auto after = co_await control.write_stdin("x");
    EXPECT_EQ(after.error().kind, ProcessErrorKind::NotRunning);
    co_await expect_clean_end(control, output, "hello, 12345678");
    co_return 0;
  }(session));
}

TEST(AsyncProcessSession, KillEndsTheChildAndCommandsAfterTheExitStillAnswer) {
  auto session = sh("exec sleep 30", opts());
  on_caller([](AsyncProcessSession& s) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    EXPECT_TRUE((co_await control.kill()).has_value());
    auto first = co_await control.wait();
    auto second = co_await control.wait();
    EXPECT_TRUE(first.has_value() && WIFSIGNALED(*first) && WTERMSIG(*first) == SIGKILL);
    EXPECT_EQ(first, second);
    EXPECT_EQ(control.exit_state().kind, SessionExitState::Kind::Exited);
    // After the exit: kill succeeds without a signal, the soft group signal is false.
    EXPECT_TRUE((co_await control.kill()).has_value());
    auto soft = co_await control.process().terminate_group_soft();
    EXPECT_TRUE(soft.has_value() && *soft == false);
    auto cpu = co_await control.process().cpu_time();
    EXPECT_TRUE(cpu.has_value() && !cpu->has_value());
    auto c = co_await drain(output);
    EXPECT_EQ(c.finals.size(), 2u);
    co_return 0;
  }(session));
}

TEST(AsyncProcessSession, ReleaseWithKillOnReleaseKillsTheChildButNotItsGroup) {
  AsyncProcessBuilder b("/bin/sh");
  b.args({"-c", "sleep 30 >/dev/null 2>&1 & echo $!; exec sleep 30"});
  b.spec().child.create_process_group = true;
  auto session = std::move(b).session(opts(16, 4096, true));
  pid_t child = 0, grandchild = 0;
  on_caller([](AsyncProcessSession& s, pid_t& child, pid_t& grandchild) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    child = static_cast<pid_t>(control.pid());
    std::string first;
    while (first.find('\n') == std::string::npos) {
      auto e = co_await output.recv();
      if (!e) break;
      first += e->bytes;
    }
    grandchild = static_cast<pid_t>(std::stoi(first));
    { auto released = std::move(control); }
    auto c = co_await drain(output);  // ends once the killed child's pipes close
    EXPECT_EQ(c.finals.size(), 2u);
    co_return 0;
  }(session, child, grandchild));
  EXPECT_TRUE(wait_gone(child));
  EXPECT_TRUE(process_exists(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(AsyncProcessSession, ReleaseWithoutKillClosesStdinAndKeepsReadingOutput) {
  auto session = sh("read x; echo got:$x; echo done", opts());
  on_caller([](AsyncProcessSession& s) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    auto shutdown = control.output_shutdown();
    { auto released = std::move(control); }
    auto c = co_await drain(output);
    EXPECT_EQ(c.out, "got:\ndone\n");
    EXPECT_TRUE((co_await shutdown.wait()).has_value());
    co_return 0;
  }(session));
}

TEST(AsyncProcessSession, ChildWithoutPipedStreamsEndsItsOutputAtOnce) {
  AsyncProcessBuilder b("/bin/sh");
  b.args({"-c", "exit 3"});
  b.spec().stdin = b.spec().stdout = b.spec().stderr = StdioMode::Null;
  auto session = std::move(b).session(opts());
  on_caller([](AsyncProcessSession& s) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    EXPECT_EQ(co_await output.recv(), std::nullopt);
    EXPECT_TRUE((co_await control.output_shutdown().wait()).has_value());
    EXPECT_EQ((co_await control.write_stdin("x")).error().kind, ProcessErrorKind::NotRunning);
    EXPECT_TRUE(exited_with(co_await control.wait(), 3));
    co_return 0;
  }(session));
}

TEST(AsyncProcessSession, OutputShutdownWhileOutputFlowsStopsTheEvents) {
  constexpr std::size_t kQueue = 4;
  auto session = sh("exec yes", opts(kQueue, 256));
  on_caller([](AsyncProcessSession& s) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE((co_await output.recv()).has_value());
    control.request_output_shutdown();
    // Only what was already in flight arrives: the queue and one chunk per
    // pump; then the stream ends, without a final event.
    std::size_t after = 0;
    for (;;) {
      std::optional<Event> e = co_await output.recv();
      if (!e) break;
      EXPECT_EQ(e->kind, Event::Kind::Chunk);
      ++after;
    }
    EXPECT_LE(after, kQueue + 2);
    EXPECT_TRUE((co_await control.output_shutdown().wait()).has_value());
    EXPECT_TRUE((co_await control.kill()).has_value());
    EXPECT_TRUE((co_await control.wait()).has_value());
    co_return 0;
  }(session));
}

// A shutdown requested while both pumps wait on silent pipes stops them at
// that wait: the stream ends at once, without a final event, while the child
// still runs; a pump that ends on its own later has nothing left to stop.
TEST(AsyncProcessSession, OutputShutdownOfASilentChildEndsTheStreamWhileItRuns) {
  auto session = sh("echo started; exec sleep 30", opts());
  on_caller([](AsyncProcessSession& s) -> asio::awaitable<int> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    auto first = co_await output.recv();
    EXPECT_TRUE(first && first->kind == Event::Kind::Chunk && first->bytes == "started\n");
    control.request_output_shutdown();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await output.recv(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE((co_await control.output_shutdown().wait()).has_value());
    EXPECT_EQ(control.exit_state().kind, SessionExitState::Kind::Running);
    EXPECT_TRUE((co_await control.kill()).has_value());
    auto status = co_await control.wait();
    EXPECT_TRUE(status.has_value() && WIFSIGNALED(*status));
    co_return 0;
  }(session));
}

TEST(AsyncProcessSession, PostExitReadTimeoutWithAGrandchildHoldingThePipe) {
  struct Case {
    std::optional<std::chrono::nanoseconds> budget;
    const char* script;
    Event::Kind last;
  } cases[] = {
      // The grandchild keeps both pipes open for 30 s: the budget gives up.
      {250ms, "sleep 30 & echo $!", Event::Kind::Abandoned},
      // Without a budget the pump reads until the grandchild closes the pipe.
      {std::nullopt, "sleep 1 & echo $!", Event::Kind::Eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto session = sh(c.script, opts(16, 4096, false, c.budget));
    auto collected = on_caller([](AsyncProcessSession& s) -> asio::awaitable<Collected> {
      EXPECT_TRUE((co_await s.start()).has_value());
      auto [control, output] = *std::move(s).into_parts();
      auto status = co_await control.wait();
      EXPECT_TRUE(status.has_value() && WIFEXITED(*status));
      co_return co_await drain(output);
    }(session));
    ASSERT_EQ(collected.finals.size(), 2u);
    for (auto& f : collected.finals) EXPECT_EQ(f.kind, c.last);
    pid_t grandchild = static_cast<pid_t>(std::stoi(collected.out));
    ::kill(grandchild, SIGKILL);
  }
}

// The exit comes while the pump waits for room in a full queue, having
// looked at the policy before: once it has room and finds the pipe empty it
// must wait under the new budget, not as while the child ran.
TEST(AsyncProcessSession, PostExitBudgetAlsoHoldsForAPumpThatWaitedForRoom) {
  vorn_test::TempDir dir;
  const std::string pid_file = (dir.path() / "grandchild").string();
  // One write of exactly the queue's room (4 x 4096 bytes), nothing on
  // standard error, then the exit a while later.
  auto session = sh("sleep 30 & echo $! > '" + pid_file + "'; dd if=/dev/zero bs=16384 count=1 2>/dev/null; sleep 0.3",
                    opts(4, 4096, false, 250ms));
  auto collected = on_caller([](AsyncProcessSession& s) -> asio::awaitable<Collected> {
    EXPECT_TRUE((co_await s.start()).has_value());
    auto [control, output] = *std::move(s).into_parts();
    auto status = co_await control.wait();
    EXPECT_TRUE(status.has_value() && WIFEXITED(*status));
    co_await sleep_for(300ms);
    co_return co_await drain(output);
  }(session));
  EXPECT_EQ(collected.out, std::string(16384, '\0'));
  ASSERT_EQ(collected.finals.size(), 2u);
  for (auto& f : collected.finals) EXPECT_EQ(f.kind, Event::Kind::Abandoned);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

// Under taskset the runtime is sized for the processors it may use.
TEST(ProcessRuntime, ParallelismFollowsTheCpuAffinity) {
  vorn_test::OneProcessor pin;
  ASSERT_TRUE(pin.pinned());
  const std::size_t usable = process_runtime::usable_processors();
  pin.restore();
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(process_runtime::usable_processors(), static_cast<std::size_t>(pin.allowed()));
}

TEST(ProcessRuntime, WorkerCountIsClampedAndThreadsAreNamed) {
  EXPECT_EQ(process_runtime::worker_threads_for(0), 2u);
  EXPECT_EQ(process_runtime::worker_threads_for(1), 2u);
  EXPECT_EQ(process_runtime::worker_threads_for(3), 3u);
  EXPECT_EQ(process_runtime::worker_threads_for(64), 4u);
  auto name = asio::co_spawn(process_runtime::runtime(), []() -> asio::awaitable<std::string> {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }(), asio::use_future);
  ASSERT_EQ(name.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(name.get(), "velquist-actor");
}

}  // namespace
}  // namespace velquist
