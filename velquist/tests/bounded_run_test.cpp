/*
 * Runs small commands, usually shell scripts, through the bounded runner and checks what comes
 * back: the exit code and both captured streams, or an error with its kind and exact text. Tests
 * build a command, pass it to run with a timeout, a byte limit and options, and then inspect the
 * result. Where a test must show that a process is gone, it learns the pid from a file or from the
 * captured output, or compares the children of this process before and after the run. The scripts
 * need /bin/sh and common Linux tools, and one reads /proc.
 */
#include "velquist/bounded_run.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runner_test_support.hpp"
#include "vorn_test/support.hpp"

using namespace std::chrono_literals;
using velquist::ProcessErrorKind;
using velquist::Command;

namespace {

Command sh(const std::string& script) {
  Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// The default limit is 1 << 20 bytes, 1 MiB, far above what the small scripts print, so a test
// that is about the limit passes its own.
auto run(Command c, std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
         std::uint64_t limit = 1 << 20, velquist::BoundedRunOptions options = {}) {
  return velquist::run_std_command_bounded_with_options(std::move(c), timeout, limit, std::move(options));
}

// Tries up to 4000 times with 5 ms between tries, about 20 s, and returns 0 if no pid turned up.
// The file may be absent or still empty, because the shell creates it before the pid is written;
// in both cases the extraction fails and the loop tries again.
pid_t wait_for_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 4000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// The children of this process that have exited but were not reaped.
std::set<pid_t> zombie_children() { return runner_test::children(true); }

}  // namespace

TEST(BoundedRun, ReturnsCodeAndBothOutputs) {
  auto r = run(sh("printf x; printf y >&2; exit 3"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout, "x");
  EXPECT_EQ(r->stderr, "y");
}

TEST(BoundedRun, ChildGetsNullStdinAndItsOwnGroup) {
  // Field 5 of /proc/PID/stat is the process group, and cutting at spaces works because the name
  // in field 2, sh, has none. cat adds no output when standard input is at end of file, so the
  // first word read back is the group and the second the shell's pid.
  auto r = run(sh("cat; cut -d' ' -f5 /proc/$$/stat; echo $$"));
  ASSERT_TRUE(r.has_value());
  std::istringstream in(r->stdout);
  std::string pgid, pid;
  in >> pgid >> pid;
  EXPECT_EQ(pgid, pid);
}

TEST(BoundedRun, OutputLimitIsExact) {
  struct Case {
    const char* script;
    bool exceeds;
  };
  // With a limit of 10 the first script writes 5 + 5 bytes and passes, the second 5 + 6 = 11 and
  // fails: both streams count together, and reaching the limit is still allowed.
  const Case cases[] = {
      {"printf 12345; printf 67890 >&2", false},
      {"printf 12345; printf 678901 >&2", true},
      {"head -c 10000000 /dev/zero", true},
      {"exec yes", true},  // never stops on its own
  };
  for (const Case& c : cases) {
    auto r = run(sh(c.script), 60s, 10);
    if (!c.exceeds) {
      ASSERT_TRUE(r.has_value()) << c.script;
      EXPECT_EQ(r->stdout + r->stderr, "1234567890");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_EQ(r.error().kind, ProcessErrorKind::OutputLimitExceeded) << c.script;
    EXPECT_EQ(r.error().limit, 10u);
    EXPECT_EQ(r.error().text(), "captured process output exceeded the 10-byte limit");
  }
}

TEST(BoundedRun, TimeoutKillsTheWholeGroup) {
  vorn_test::TempDir dir;
  const auto file = dir / "gc";
  // The child ignores SIGTERM; only the group SIGKILL ends it and its grandchild.
  auto r = run(sh("trap '' TERM; sleep 30 & echo $! > " + file.string() + "; wait"), 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Timeout);
  EXPECT_EQ(r.error().text(), "process timed out");
  // A run that timed out yields an error and no captured output, so the pid has to come through
  // the file.
  pid_t grandchild = wait_for_pid_file(file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(runner_test::exits_within(grandchild, 10s));
}

TEST(BoundedRun, ZeroTimeoutFailsUnlessExitIsAlreadySeen) {
  // Zero is an accepted timeout, unlike a negative one: the outcome is Timeout and not the Io
  // error of a refused setting.
  auto r = run(sh("sleep 5"), 0ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Timeout);
}

TEST(BoundedRun, BackgroundGrandchildCostsOneDrainAndIsStopped) {
  runner_test::EnvGuard drain("VELQUIST_KILL_DRAIN_TIMEOUT_MS", "250");
  const auto begin = std::chrono::steady_clock::now();
  auto r = run(sh("sleep 30 & echo $!"), 60s);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  // atoi gives 0 for text that is not a number, which the next check turns into a failure.
  pid_t grandchild = std::atoi(r->stdout.c_str());
  ASSERT_GT(grandchild, 0);
  // Well below the 30 s sleep and the 60 s timeout, so the run ended through the 250 ms drain and
  // did not wait for the grandchild to let go of the pipe.
  EXPECT_LT(took, 20s);
  // It held the pipe, so it was killed with the group instead of outliving the run.
  EXPECT_TRUE(runner_test::exits_within(grandchild, 10s));
}

TEST(BoundedRun, StartFailuresAreSpawnErrors) {
  // /bin/true is there to be run, so this case fails because of the directory alone, yet it must
  // give the same error text as a missing program.
  Command bad_dir("/bin/true");
  bad_dir.current_dir = "/nonexistent-dir-for-vorn";
  for (Command c : {Command("/no/such/program"), bad_dir}) {
    // Taken anew for each case, so children that were there before do not count against it.
    auto before = runner_test::live_children();
    auto r = run(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::Spawn);
    EXPECT_EQ(r.error().text(), "failed to spawn process: No such file or directory (os error 2)");
    EXPECT_TRUE(runner_test::children_back_to(before, 5s));
  }
}

TEST(BoundedRun, StopTokenEndsTheRunAndItsChild) {
  vorn_test::TempDir dir;
  const auto file = dir / "pid";
  std::stop_source stop;
  velquist::BoundedRunOptions options;
  options.stop = stop.get_token();
  // Waits for the shell's pid, so the stop meets a running child and does not come before the
  // start. If no pid shows up, no stop is requested, and the run ends with the 30 s sleep and
  // fails the check below instead of hanging.
  std::thread stopper([&] {
    if (wait_for_pid_file(file) > 0) stop.request_stop();
  });
  // exec keeps the pid: the shell writes its own and then becomes sleep, so the file names the
  // direct child.
  auto r = run(sh("echo $$ > " + file.string() + "; exec sleep 30"), std::nullopt, 1 << 20, options);
  // Joined before the first ASSERT, which may leave the test early; destroying a thread that is
  // still joinable would end the whole program.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Io);
  EXPECT_EQ(r.error().text(), "failed to read process output: bounded run was cancelled");
  EXPECT_TRUE(runner_test::exits_within(wait_for_pid_file(file), 10s));
}

TEST(BoundedRun, PriorityAndOwnerBindingApply) {
  velquist::BoundedRunOptions options;
  options.priority = 5;
  options.bounded_owner_death = true;
  // nice without arguments prints its own niceness, so the output shows the value in force in the
  // child. For the owner binding the test shows only that a normal run still works with it.
  auto r = run(Command("nice"), 60s, 1 << 20, options);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->stdout, "5\n");
}

TEST(BoundedRun, ChildDiesOfSigpipeEvenWhenWeIgnoreIt) {
  // An ignored signal stays ignored across fork and exec, so yes would inherit this setting unless
  // the runner resets it. The old action is restored right after the run, before an assertion can
  // leave the test.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto r = run(sh("yes | head -c 1"), 60s);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout, "y");
  // With SIGPIPE ignored, yes would report a write error instead of dying quietly.
  EXPECT_EQ(r->stderr, "");
}

TEST(BoundedRun, LargeOutputArrivesWhole) {
  // The limit equals the output, 5000000 bytes, so one byte counted twice would fail the run and
  // one byte lost would fail the size check.
  auto r = run(sh("head -c 5000000 /dev/zero | tr '\\0' 'a'"), 60s, 5000000);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->stdout.size(), 5000000u);
  EXPECT_EQ(r->stdout.find_first_not_of('a'), std::string::npos);
}

TEST(BoundedRun, OutOfRangeSettingsAreRefusedBeforeStart) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::int32_t> priority;
    ProcessErrorKind kind;
    const char* text;
  };
  // The nearest values outside each range are used: -1 ns for the timeout, and 20 and -21 for a
  // nice range of -20 to 19.
  const Case cases[] = {
      {"negative timeout", -1ns, std::nullopt, ProcessErrorKind::Io,
       "failed to read process output: bounded run timeout is negative"},
      {"nice too high", 1s, 20, ProcessErrorKind::Spawn, "failed to spawn process: nice value 20 is outside -20..=19"},
      {"nice too low", 1s, -21, ProcessErrorKind::Spawn,
       "failed to spawn process: nice value -21 is outside -20..=19"},
  };
  for (const Case& c : cases) {
    vorn_test::TempDir dir;
    // The script would create this file, so its absence shows that the script never ran.
    const auto marker = dir / "ran";
    velquist::BoundedRunOptions options;
    options.priority = c.priority;
    auto r = run(sh("touch " + marker.string()), c.timeout, 1 << 20, options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
}

TEST(BoundedRun, BothStreamsBeyondAPipefulArriveWhole) {
  // Standard error fills its pipe long before standard output is written:
  // a run that read one stream at a time would leave the child blocked.
  auto r = run(sh("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"), 60s,
               1 << 20);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // A different letter for each stream shows that no bytes change sides. The 600000 bytes together
  // stay below the 1 MiB limit.
  EXPECT_EQ(r->stdout, std::string(300000, 'o'));
  EXPECT_EQ(r->stderr, std::string(300000, 'e'));
}

TEST(BoundedRun, OutputWrittenAfterTheExitIsReadUntilEndOfFile) {
  // A drain of 20 s leaves ample room for the write after 0.3 s, so end of file ends the reading
  // here and not the drain.
  runner_test::EnvGuard drain("VELQUIST_KILL_DRAIN_TIMEOUT_MS", "20000");
  // The grandchild holds the pipe past its parent's exit and writes later.
  auto r = run(sh("(sleep 0.3; printf late; printf err >&2) & printf early"), 60s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout, "earlylate");
  EXPECT_EQ(r->stderr, "err");
}

TEST(BoundedRun, EveryWayOutLeavesTheChildReaped) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::chrono::nanoseconds> timeout;
    std::uint64_t limit;
    bool stop;
    std::optional<ProcessErrorKind> kind;  // nothing: the run succeeds
  };
  const Case cases[] = {
      {"exit", "exit 4", 60s, 1 << 20, false, std::nullopt},
      {"timeout", "exec sleep 30", 200ms, 1 << 20, false, ProcessErrorKind::Timeout},
      {"output limit", "exec yes", 60s, 10, false, ProcessErrorKind::OutputLimitExceeded},
      {"stop", "exec sleep 30", std::nullopt, 1 << 20, true, ProcessErrorKind::Io},
  };
  for (const Case& c : cases) {
    const auto live = runner_test::live_children();
    const auto zombies = zombie_children();
    std::stop_source stop;
    velquist::BoundedRunOptions options;
    options.stop = stop.get_token();
    // Only the stop case makes a request, after 100 ms; the other cases carry a token that never
    // fires.
    std::thread stopper([&] {
      if (!c.stop) return;
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto r = run(sh(c.script), c.timeout, c.limit, options);
    stopper.join();
    // An empty kind marks the one successful case, whose script exits with 4.
    if (c.kind) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.kind) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->exit_code, 4) << c.name;
    }
    // Neither running on nor left for someone else to reap.
    EXPECT_EQ(zombie_children(), zombies) << c.name;
    // The live children get 5 s to settle, while the zombies had to match as soon as the run
    // returned.
    EXPECT_TRUE(runner_test::children_back_to(live, 5s)) << c.name;
  }
}
