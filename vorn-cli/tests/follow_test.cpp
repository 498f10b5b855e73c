// Following a job against a daemon stand-in that plays a scripted job: every
// line written in order, the queued notice once, Ctrl-C as one cancel, a
// closed output pipe as one cancel, and the exit status found in an error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "follow.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ae = hosket_api::async_engine;
namespace wire = vorn_service::wire;
using cli_test::FakeDaemon;

// One job as the stand-in daemon plays it. `on_status` runs before every
// status answer with the number of status requests so far, and may change
// the script.
struct Script {
  // answer() holds this lock from start to finish, hooks included, so a hook may change the
  // script's fields freely but must not lock the mutex again: std::mutex is not recursive.
  std::mutex m;
  std::string state = "Running";
  std::string error;
  std::vector<std::string> lines;
  // Asks for the gap mark on one log page. With retained_from left at 0 the follower has no count
  // to give and falls back to the "some job output" wording.
  bool gap_once = false;
  std::uint64_t retained_from = 0;  // the page's, on the page with the gap
  std::size_t status_calls = 0;
  std::size_t cancels = 0;
  std::function<void(Script&, std::size_t)> on_status;
  std::function<void(Script&)> on_cancel;

  std::optional<wire::ReplyWire> answer(const wire::Request& r) {
    std::lock_guard lock(m);
    if (r.operation() == wire::op::kJobStatus) {
      // The count goes up before the hook runs, so the first request is number 1. The state is
      // copied into the reply after the hook, so a change made at request n already shows in
      // answer n.
      ++status_calls;
      if (on_status) on_status(*this, status_calls);
      auto w = wire::reply_with_code(wire::code::kJobStatus);
      w.set_job_id(r.job_id());
      w.set_job_state(state);
      w.set_job_error(error);
      return w;
    }
    if (r.operation() == wire::op::kJobLogs) {
      auto w = wire::reply_with_code(wire::code::kJobLogPage);
      // Starting from the requested cursor means that an empty page hands the same cursor back,
      // and the follower's next read resumes where it stood.
      std::uint64_t next = r.log_after();
      // A cursor is the number of lines already read, so cursor c + 1 belongs to lines[c]. With
      // log_after 2, log_limit 2 and five lines, the page holds lines[2] and lines[3] as cursors 3
      // and 4, and next becomes 4.
      for (std::uint64_t c = r.log_after(); c < lines.size() && c < r.log_after() + r.log_limit(); ++c) {
        auto* rec = w.add_logs();
        rec->set_cursor(c + 1);
        rec->set_line(lines[c]);
        next = c + 1;
      }
      w.set_next_log_cursor(next);
      // The mark waits for a page that carries at least one line and is then cleared, so empty
      // polls made while the job is still queued do not use it up.
      if (gap_once && w.logs_size() > 0) {
        w.set_log_gap(true);
        w.set_retained_from(retained_from);
        gap_once = false;
      }
      return w;
    }
    if (r.operation() == wire::op::kCancelJob) {
      ++cancels;
      if (on_cancel) on_cancel(*this);
      return wire::reply_with_code(wire::code::kJobCancelled);
    }
    return std::nullopt;
  }
};

struct Followed {
  std::expected<vorn_service::client::JobStatus, std::string> result;
  std::string out, err;
};

// Runs follow_job to its end with both output streams captured. The braces evaluate left to right,
// so the result is stored first and the two captures are closed after it, before a test's
// assertions look at them.
Followed follow(const fs::path& sd, bool passthrough, std::uint64_t id = 7) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const vorn_service::client::Client client(sd);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = vorn_native::run::follow_job(rt, client, sd, id, passthrough);
  Followed f{std::move(result), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return f;
}

// Differs from follow() in the last argument of follow_job: with it set, [stdout] lines go to
// standard error until the daemon's own line says that the declared task is running.
Followed follow_task(const fs::path& sd) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const vorn_service::client::Client client(sd);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = vorn_native::run::follow_job(rt, client, sd, 7, true, true);
  Followed f{std::move(result), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return f;
}

// The order of the members matters: the daemon's handler reaches the script through this, and
// members are destroyed in reverse, so the daemon goes before the script and the temporary
// directory do.
class Follow : public testing::Test {
 protected:
  vorn_test::TempDir tmp;
  fs::path sd = tmp.path() / "state";
  Script script;
  std::unique_ptr<FakeDaemon> daemon;
  void SetUp() override {
    daemon = std::make_unique<FakeDaemon>(sd, [this](const wire::Request& r) { return script.answer(r); });
  }
};

// The four lines after the numbered ones are the edge cases of the tag. An untagged line is the
// daemon's own and gains the newline it lacks; "[stdout] " with nothing behind it writes nothing;
// "[stdout]x" has no space after the bracket, so it is no tag and the whole line goes to standard
// error.
TEST_F(Follow, FinishedJobWritesItsWholeLogInOrder) {
  script.state = "Succeeded";
  for (int i = 0; i < 600; ++i) script.lines.push_back(fmt::format("[stdout] line {}\n", i));
  script.lines.push_back("[stderr] warn\n");
  script.lines.push_back("daemon says hi");
  script.lines.push_back("[stdout] ");
  script.lines.push_back("[stdout]x");
  const auto f = follow(sd, true);
  ASSERT_TRUE(f.result.has_value()) << f.result.error();
  EXPECT_EQ(f.result->state, "Succeeded");
  std::string expected;
  for (int i = 0; i < 600; ++i) expected += fmt::format("line {}\n", i);
  EXPECT_EQ(f.out, expected);
  EXPECT_EQ(f.err, "warn\ndaemon says hi\n[stdout]x\n");
}

// A job that failed is still a successful follow: the result holds a value with state and error
// filled in. The tags are stripped here too, although both streams end up on standard error.
TEST_F(Follow, WithoutPassthroughTaskOutputGoesToStandardError) {
  script.state = "Failed";
  script.error = "boom";
  script.lines = {"[stdout] out\n", "[stderr] err\n"};
  const auto f = follow(sd, false);
  ASSERT_TRUE(f.result.has_value());
  EXPECT_EQ(f.result->state, "Failed");
  EXPECT_EQ(f.result->error, std::optional<std::string>("boom"));
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "out\nerr\n");
}

TEST_F(Follow, TheDaemonsLinesAreShownAsTextTheTasksOutputPassesAsWritten) {
  script.state = "Succeeded";
  // A task whose name and messages hold a title, a clear screen, a carriage
  // return and a bidi override, and whose own output holds the same.
  script.lines = {"[manifest-app-task] running declared task t\x1b]0;pwned\x07\x1b[2J\rx\u202eevil \x1b[32mok\x1b[0m",
                  "[stdout] \x1b]0;mine\x07\x1b[2J\rraw\u202e\n"};
  const auto f = follow(sd, true);
  ASSERT_TRUE(f.result.has_value()) << f.result.error();
  EXPECT_EQ(f.out, "\x1b]0;mine\x07\x1b[2J\rraw\u202e\n");
  // The title, the clear screen, the carriage return and the bidi override come out as visible
  // escapes, while the green colour sequence and its reset are kept. The newline at the end is the
  // follower's, since the scripted line has none.
  EXPECT_EQ(f.err,
            "[manifest-app-task] running declared task t\\x1b]0;pwned\\x07\\x1b[2J\\x0dx\\u{202e}evil "
            "\x1b[32mok\x1b[0m\n");
}

// The third line holds the start phrase behind a [stdout] tag, so it is output and not the
// daemon's word: "sha256:0123" after it still goes to standard error. The untagged line of the
// same wording makes the switch, and "built" is the first text on standard output. "warn" stays on
// standard error even then.
TEST_F(Follow, FromTaskStartOnlyTheTaskReachesStandardOutput) {
  script.state = "Succeeded";
  script.lines = {"[manifest-app-task] verifying immutable application image",
                  "[stdout] Digest: sha256:abc\n",
                  "[stdout] [manifest-app-task] running declared task fake\n",
                  "[stdout] sha256:0123\n",
                  "[manifest-app-task] running declared task build",
                  "[stdout] built\n",
                  "[stderr] warn\n"};
  const auto f = follow_task(sd);
  ASSERT_TRUE(f.result.has_value()) << f.result.error();
  EXPECT_EQ(f.out, "built\n");
  EXPECT_EQ(f.err,
            "[manifest-app-task] verifying immutable application image\nDigest: sha256:abc\n"
            "[manifest-app-task] running declared task fake\nsha256:0123\n"
            "[manifest-app-task] running declared task build\nwarn\n");

  // A guest task announces itself in its own words.
  bool running = false;
  // route_line keeps its state in the caller's flag. The same line goes to Err while the flag is
  // false and to Out once the guest announcement has set it.
  EXPECT_EQ(vorn_native::run::route_line("[stdout] x\n", true, true, running).stream,
            vorn_native::run::RoutedLine::Stream::Err);
  (void)vorn_native::run::route_line("[manifest-guest-app-task] running declared task t through verified guest SSH", true,
                                     true, running);
  EXPECT_TRUE(running);
  EXPECT_EQ(vorn_native::run::route_line("[stdout] x\n", true, true, running).stream,
            vorn_native::run::RoutedLine::Stream::Out);
}

TEST_F(Follow, QueuedNoticeOnceAndLinesLoggedUntilTheEnd) {
  script.state = "Queued";
  script.gap_once = true;
  // Requests 1 to 3 find the job queued, yet the notice is expected once. Requests 4 to 7 each add
  // a line, and the last line comes with request 9, so the expected output needs a follower that
  // asks again after reading Succeeded at request 8.
  script.on_status = [](Script& s, std::size_t n) {
    if (n == 4) s.state = "Running";
    if (n >= 4 && n < 8) s.lines.push_back(fmt::format("[stdout] {}\n", n));
    // The job ends with a last line that appears only after the terminal
    // state has been read: it must still be written.
    if (n == 8) s.state = "Succeeded";
    if (n == 9) s.lines.push_back("[stdout] last\n");
  };
  const auto f = follow(sd, true);
  ASSERT_TRUE(f.result.has_value()) << f.result.error();
  EXPECT_EQ(f.out, "4\n5\n6\n7\nlast\n");
  EXPECT_EQ(f.err,
            "vorn run: job 7 is queued behind other jobs on the daemon for " + sd.string() +
                "; it starts when they finish\n"
                "vorn run: some job output was dropped before it could be read\n");
}

// The dropped-output notice counts the lines that went before the
// follower read them: from its cursor to the oldest line still held.
TEST_F(Follow, TheDroppedOutputNoticeSaysHowManyLinesWent) {
  script.state = "Succeeded";
  script.gap_once = true;
  // The follower starts at cursor 0 and the oldest line still held is at 3, so 3 - 0 = 3 lines are
  // reported as dropped.
  script.retained_from = 3;
  script.lines = {"[stdout] a\n", "[stdout] b\n"};
  const auto f = follow(sd, true);
  ASSERT_TRUE(f.result.has_value()) << f.result.error();
  EXPECT_EQ(f.err, "vorn run: 3 lines of job output were dropped before they could be read\n");
  // One line takes the singular wording, and 0 stands for a count that is not known.
  EXPECT_EQ(vorn_native::run::dropped_notice(1), "vorn run: 1 line of job output was dropped before it could be read\n");
  EXPECT_EQ(vorn_native::run::dropped_notice(0), "vorn run: some job output was dropped before it could be read\n");
}

TEST_F(Follow, CtrlCTwiceSendsOneCancel) {
  // The signal goes to the test process itself, so the follower must be handling SIGINT by the
  // second status request, or the default action would end the test run. The job stays Running
  // until after request 8, which lets the second signal at request 5 arrive while the first cancel
  // is still pending.
  script.on_status = [](Script& s, std::size_t n) {
    if (n == 2 || n == 5) ::kill(::getpid(), SIGINT);
    if (s.cancels > 0 && n > 8) s.state = "Cancelled";
  };
  const auto f = follow(sd, true, 42);
  ASSERT_TRUE(f.result.has_value()) << f.result.error();
  EXPECT_EQ(f.result->state, "Cancelled");
  EXPECT_EQ(daemon->count(wire::op::kCancelJob), 1u);
  EXPECT_EQ(f.err, "vorn run: interrupted; cancelling job 42\n");
}

TEST_F(Follow, ClosedOutputPipeCancelsOnceAndFollowingGoesOn) {
  ::signal(SIGPIPE, SIG_IGN);
  // Five lines, one for each status request, keep giving the follower something to write into the
  // broken pipe. The job ends at request 6 whether or not a cancel came, so the count below is
  // what proves the cancel.
  script.on_status = [](Script& s, std::size_t n) {
    if (n >= 6) {
      s.state = "Cancelled";
      return;
    }
    s.lines.push_back(fmt::format("[stdout] {}\n", n));
  };
  int p[2];
  // The read end is closed at once, so a write to the other end fails with EPIPE. With SIGPIPE
  // ignored, that failure comes back as an error and does not kill the process.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // follow() cannot serve here because it captures standard output itself. The real descriptor is
  // kept aside, and the flush sends text buffered earlier to it before the pipe takes its place.
  const int saved = ::dup(STDOUT_FILENO);
  std::fflush(stdout);
  ::dup2(p[1], STDOUT_FILENO);
  ::close(p[1]);
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const vorn_service::client::Client client(sd);
  auto result = vorn_native::run::follow_job(rt, client, sd, 7, true);
  // Both calls come before the real descriptor returns: the flush still aims at the pipe, and
  // clearerr drops the error flag that the failed writes left on the stream, which later tests
  // share.
  std::fflush(stdout);
  std::clearerr(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state, "Cancelled");
  EXPECT_EQ(daemon->count(wire::op::kCancelJob), 1u);
}

TEST_F(Follow, LostDaemon) {
  daemon.reset();
  const auto f = follow(sd, true);
  ASSERT_FALSE(f.result.has_value());
  EXPECT_TRUE(f.result.error().starts_with("lost contact with the vorn daemon: ")) << f.result.error();
}

TEST(FollowText, BannerAndTaskExitCode) {
  EXPECT_EQ(vorn_native::run::job_banner(12, "/s d"),
            "vorn run: job 12; cancel it with `vorn job cancel --state-dir /s d --job-id 12`");
  using vorn_native::run::task_exit_code;
  // Codes 1 to 255 pass through as they are. Another number that can be read, such as 300, -5 or
  // 0, becomes 1, so a failed task is not reported as status 0. Text that is no number, or one too
  // large to read, gives no code, but the search goes on to a later phrase: the entry with "x"
  // first and 9 second yields 9.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"declared setup task exited with 3: x", 3},
      {"job failed: declared setup task exited with 255", 255},
      {"declared manifest guest task exited with 300", 1},
      {"declared setup task exited with -5", 1},
      {"declared setup task exited with 0", 1},
      {"declared setup task exited with 99999999999", std::nullopt},
      {"declared setup task exited with x", std::nullopt},
      {"declared setup task exited with -", std::nullopt},
      {"declared setup task exited with 3-4", std::nullopt},
      {"declared setup task exited with x; declared manifest guest task exited with 9", 9},
      {"no phrase here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(task_exit_code(text), code) << text;
}

}  // namespace
