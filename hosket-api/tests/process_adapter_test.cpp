/*
 * Runs real shell scripts and small system programs through the process adapter and checks what
 * comes back: captured output, exit status, error kinds and texts, and whether killed processes
 * are really gone. A bounded run yields one result, while a session is spawned on a runtime, read
 * item by item until its stream closes and then asked for its exit status. Scripts pass the pids
 * of their processes through files in a temporary directory; the tests poll those files and then
 * probe the pids. Checks inside coroutines use EXPECT followed by co_return, because the fatal
 * ASSERT macros contain a plain return, which a coroutine may not have.
 */
#include "hosket_api/process_adapter.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hosket_api/platform/host.hpp"
#include "vorn_test/support.hpp"

namespace hosket_api::process_adapter {
namespace {

using namespace std::chrono_literals;
namespace ae = hosket_api::async_engine;

ae::Runtime make_runtime() {
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
  // A helper that returns a value cannot use ASSERT, so a runtime that fails to build ends the
  // whole test program here.
  if (!rt) std::abort();
  return std::move(*rt);
}

// True once the process no longer exists or is a zombie nobody reaped yet.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and just tests whether the pid exists. A refusal such as EPERM still
  // means that a process is there, so ESRCH alone counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // taken. In "123 (sleep) Z 1" it is at index 10 and the state letter at index 12.
  auto close = line.rfind(')');
  // If the process vanishes between the signal probe and the read, the line is empty and this
  // answers false; a polling caller then gets ESRCH on its next round.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a process that ended during the final sleep still counts
  // and a zero limit still gets one check.
  return gone(pid);
}

// The pid a child script wrote to `path`, once it is there.
pid_t read_pid_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 20s) {
  // The result is 0 if no pid turns up in time. Callers must check for that before they probe it,
  // because kill takes pid 0 to mean the caller's own process group.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Opened anew in each round, since the script may not have created the file yet.
    std::ifstream in(path);
    pid_t pid = 0;
    // The shell creates the file before echo writes to it, so an empty file is possible; the
    // extraction then fails and the loop tries again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The script travels as one argument after -c, so its quoting, redirections and background jobs
// are left to the shell.
SpawnSpec sh(const std::string& script) { return SpawnSpec("/bin/sh").arg("-c").arg(script); }

TEST(BoundedRun, ReturnsBothOutputsAndTheExitCode) {
  // printf adds no newline, so the captured texts can be compared exactly. The limits, 20 seconds
  // and 1 MiB, are far beyond what this script needs.
  auto out = run_bounded(sh("printf out; printf err >&2; exit 3"), 20s, 1 << 20);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout, "out");
  EXPECT_EQ(out->stderr, "err");
  EXPECT_EQ(out->exit_code, 3);
}

TEST(BoundedRun, AppliesEnvironmentInOrderAndIgnoresSessionStreams) {
  // The same name is set twice, and the later value must win. env runs directly rather than
  // through a shell, which could add variables of its own to the cleared environment and spoil the
  // exact comparison.
  auto spec = SpawnSpec("/usr/bin/env").env("A", "1").env("A", "2");
  spec.env_clear = true;
  spec.stdout = StdioMode::Null;  // a bounded run always captures
  spec.create_process_group = false;
  auto out = run_bounded(std::move(spec), 20s, 1 << 20);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout, "A=2\n");
}

TEST(BoundedRun, RunsInTheGivenDirectory) {
  vorn_test::TempDir dir;
  // The second current_dir call replaces the first.
  auto out = run_bounded(SpawnSpec("/bin/pwd").current_dir("/").current_dir(dir.path()), 20s, 1 << 20);
  ASSERT_TRUE(out) << out.error().text();
  // pwd prints the directory with symbolic links resolved, so the expected path is made canonical
  // too; a temporary directory reached through a link would not match otherwise.
  EXPECT_EQ(out->stdout, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(BoundedRun, TimeoutKillsTheWholeGroup) {
  vorn_test::TempDir dir;
  // The sleep stays in the shell's process group, because a shell run with -c has no job control
  // by default. The final wait keeps the shell itself alive, so the run can only end at its 500 ms
  // limit.
  auto script = "sleep 1000 & echo $! > '" + (dir / "grandchild").string() + "'; wait";
  auto out = run_bounded(sh(script), 500ms, 1 << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, BoundedProcessError::Kind::Timeout);
  EXPECT_EQ(out.error().text(), "bounded command timed out");
  pid_t grandchild = read_pid_file(dir / "grandchild");
  ASSERT_GT(grandchild, 0);
  // After the shell's death the sleep has a new parent that may be slow to reap it. The check
  // therefore polls, and a zombie counts as gone.
  EXPECT_TRUE(gone_within(grandchild, 10s));
}

TEST(BoundedRun, OutputOverflowStopsTheChild) {
  // Each line is 18 bytes with its newline, so 227 lines make 4086 bytes and the 228th goes past
  // 4096. The 60 second limit is far off, which leaves the output limit as the reason for the
  // stop.
  auto out = run_bounded(sh("while :; do echo flood-flood-flood; done"), 60s, 4096);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, BoundedProcessError::Kind::OutputLimitExceeded);
  EXPECT_EQ(out.error().limit, 4096u);
  EXPECT_EQ(out.error().text(), "bounded command output exceeded the 4096-byte limit");
}

TEST(BoundedRun, StartFailuresKeepTheSystemError) {
  vorn_test::TempDir dir;
  // The file has a valid interpreter line but gets mode 0644, so executing it fails with EACCES.
  // That holds for root as well, which still needs at least one execute bit.
  auto not_executable = dir / "script";
  { std::ofstream(not_executable) << "#!/bin/sh\necho hi\n"; }
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    SpawnSpec spec;
    IoErrorKind kind;
  } cases[] = {
      {SpawnSpec("vorn-no-such-program-anywhere"), IoErrorKind::NotFound},
      // Normal priority has no fallback even when the switch is on.
      {[&] {
         SpawnSpec s(not_executable.string());
         s.priority_fallback = true;
         return s;
       }(),
       IoErrorKind::PermissionDenied},
  };
  for (auto& c : cases) {
    // The spec is passed as a copy, so c.spec.program can still name the failing case in the
    // messages below.
    auto out = run_bounded(c.spec, 20s, 1 << 20);
    ASSERT_FALSE(out) << c.spec.program;
    EXPECT_EQ(out.error().kind, BoundedProcessError::Kind::Spawn) << c.spec.program;
    ASSERT_TRUE(out.error().io);
    EXPECT_EQ(out.error().io->kind, c.kind) << c.spec.program;
    // A start failure shows the system error's text as it is, with nothing put in front.
    EXPECT_EQ(out.error().text(), out.error().io->text());
  }
}

// A gate that counts its calls; a bounded run must never pass it.
struct CountingAdmitter : SpawnAdmitter {
  int calls = 0;
  std::expected<SpawnPermit, IoError> admit() override {
    ++calls;
    // The permit holds a throwaway shared object; the tests look at the number of calls, not at
    // what a permit carries.
    return SpawnPermit(std::make_shared<int>(0));
  }
};

TEST(BoundedRun, RefusesAnOwnerLifetimeAndAnAdmissionBeforeStarting) {
  vorn_test::TempDir dir;
  // Both scripts would create this file, so its absence at the end shows that neither was started.
  auto marker = dir / "started";
  auto admitter = std::make_shared<CountingAdmitter>();
  auto owner = sh("touch '" + marker.string() + "'");
  // The owner named here is this very process, yet the run is refused: what counts is the kind of
  // lifetime, not which process it points to. SpawnerLifetimeRunsNormally is the accepted
  // counterpart.
  owner.lifetime = ProcessLifetime::owner(static_cast<std::int32_t>(::getpid()));
  auto admitted = sh("touch '" + marker.string() + "'");
  // A spawner lifetime is acceptable to a bounded run, so the admission is the one thing left to
  // refuse.
  admitted.lifetime = ProcessLifetime::spawner();
  admitted.admission = admitter;
  struct Case {
    SpawnSpec spec;
    const char* text;
  } cases[] = {{owner, kBoundedOwnerRefused}, {admitted, kBoundedAdmissionRefused}};
  for (auto& c : cases) {
    auto out = run_bounded(c.spec, 20s, 1 << 20);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, BoundedProcessError::Kind::Io);
    ASSERT_TRUE(out.error().io);
    EXPECT_EQ(out.error().io->kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(out.error().text(), c.text);
  }
  EXPECT_EQ(std::string(kBoundedOwnerRefused),
            "a bounded run binds only to its spawner; use SpawnSpec::spawn for another owner");
  EXPECT_EQ(std::string(kBoundedAdmissionRefused),
            "a bounded run cannot hold a spawn admission; use SpawnSpec::spawn_session");
  // The refusal comes before the gate is asked, so no permit is taken for a run that cannot start.
  EXPECT_EQ(admitter->calls, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(BoundedRun, SpawnerLifetimeRunsNormally) {
  auto spec = sh("echo bound");
  spec.lifetime = ProcessLifetime::spawner();
  auto out = run_bounded(std::move(spec), 20s, 1 << 20);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout, "bound\n");
}

TEST(PriorityFallback, OnlyForANonNormalPriorityWithTheSwitchOn) {
  auto admitter = std::make_shared<CountingAdmitter>();
  SpawnSpec spec("x");
  spec.priority = SpawnPriority::High;
  // Two conditions must hold together. High with the switch off gives nothing, High with it on
  // gives a copy of the spec at Normal, and Normal with it on gives nothing, as there is nothing
  // to fall back to.
  EXPECT_FALSE(priority_fallback(spec));
  spec.priority_fallback = true;
  spec.admission = admitter;
  auto fb = priority_fallback(spec);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->priority, SpawnPriority::Normal);
  EXPECT_EQ(fb->admission, spec.admission);  // shared, not copied
  spec.priority = SpawnPriority::Normal;
  EXPECT_FALSE(priority_fallback(spec));
  EXPECT_EQ(nice_value(SpawnPriority::High), -5);
  // Normal has no nice value at all, rather than 0. For the others a larger number means less
  // processor time, and going below the current value normally needs a privilege.
  EXPECT_EQ(nice_value(SpawnPriority::Normal), std::nullopt);
  EXPECT_EQ(nice_value(SpawnPriority::Low), 10);
  EXPECT_EQ(nice_value(SpawnPriority::Idle), 19);
}

TEST(BoundedRun, LowPriorityReachesTheChild) {
  // Field 19 of the stat line is the nice value. /proc/self is whichever process reads it, here
  // cut, which inherits the value from the shell. Splitting at spaces works because the command
  // name has none.
  auto spec = sh("cut -d' ' -f19 /proc/self/stat");
  spec.priority = SpawnPriority::Idle;
  auto out = run_bounded(std::move(spec), 20s, 1 << 20);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout, "19\n");
}

TEST(ToCommand, CarriesEveryField) {
  // The fields are set to recognisable values so that a dropped or swapped one shows up below.
  // stderr is left alone on purpose of the later check, which expects its default, Inherit.
  SpawnSpec spec("prog");
  spec.arg("a").arg("b").env("K", "V").current_dir("/tmp");
  spec.env_clear = true;
  spec.priority = SpawnPriority::Low;
  spec.create_process_group = true;
  spec.lifetime = ProcessLifetime::spawner();
  spec.stdin = StdioMode::Piped;
  spec.stdout = StdioMode::Null;
  spec.admission = std::make_shared<CountingAdmitter>();
  const velquist::Command c = to_command(spec);
  EXPECT_EQ(c.program, "prog");
  EXPECT_EQ(c.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.env_clear);
  EXPECT_EQ(c.env, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
  EXPECT_EQ(c.current_dir, std::filesystem::path("/tmp"));
  EXPECT_EQ(c.child.priority, 10);
  EXPECT_TRUE(c.child.create_process_group);
  // A spawner lifetime turns into a binding to the calling process, hence this process's own pid
  // as owner. Low priority has likewise become its nice value, 10, by now.
  EXPECT_TRUE(c.child.bind_to_owner);
  EXPECT_EQ(c.child.owner_pid, ::getpid());
  EXPECT_EQ(c.stdin, StdioMode::Piped);
  EXPECT_EQ(c.stdout, StdioMode::Null);
  EXPECT_EQ(c.stderr, StdioMode::Inherit);
  EXPECT_EQ(c.admission, spec.admission);

  // Only the spawner lifetime binds the child to this process.
  spec.lifetime = ProcessLifetime::owner(1);
  EXPECT_FALSE(to_command(spec).child.bind_to_owner);
  spec.lifetime = ProcessLifetime::unbound();
  EXPECT_FALSE(to_command(spec).child.bind_to_owner);
}

TEST(ProcessErrorToIo, MapsEveryRunnerError) {
  // A system error inside a spawn or I/O failure must come out unchanged, which the two equality
  // checks after the loop compare. The errors in the table have no system error inside, so they
  // get a fitting kind and keep their own text.
  auto spawn_error = IoError::from_errno(ENOENT);
  struct Case {
    ProcessError error;
    IoErrorKind kind;
  } cases[] = {
      {ProcessError::already_started(), IoErrorKind::AlreadyExists},
      {ProcessError::not_running(), IoErrorKind::BrokenPipe},
      {ProcessError::runtime_context(), IoErrorKind::Other},
      {ProcessError::stdin_unavailable(), IoErrorKind::BrokenPipe},
      {ProcessError::timeout(), IoErrorKind::TimedOut},
      {ProcessError::output_limit_exceeded(7), IoErrorKind::FileTooLarge},
  };
  for (const auto& c : cases) {
    auto io = process_error_to_io(c.error);
    EXPECT_EQ(io.kind, c.kind) << c.error.debug();
    EXPECT_EQ(io.text(), c.error.text());
  }
  EXPECT_EQ(process_error_to_io(ProcessError::spawn(spawn_error)), spawn_error);
  EXPECT_EQ(process_error_to_io(ProcessError::io_error(spawn_error)), spawn_error);
  EXPECT_EQ(process_error_to_io(ProcessError::timeout()).text(), "process timed out");
  // Both the stage and the code matter: EACCES counts as a refused priority when the spawn reports
  // it, but not when later I/O does, and ENOENT from a spawn does not count either. On Linux
  // EACCES is what setting a lower nice value without the privilege gives.
  EXPECT_TRUE(priority_refused(ProcessError::spawn(IoError::from_errno(EACCES))));
  EXPECT_FALSE(priority_refused(ProcessError::io_error(IoError::from_errno(EACCES))));
  EXPECT_FALSE(priority_refused(ProcessError::spawn(IoError::from_errno(ENOENT))));
}

TEST(BoundedRunAsync, ReturnsTheRunsResultAndError) {
  auto rt = make_runtime();
  auto ok = rt.block_on(run_bounded_command_async(sh("echo async"), 20s, 1 << 20));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->stdout, "async\n");
  auto bad = rt.block_on(run_bounded_command_async(sh("sleep 1000"), 200ms, 1 << 20));
  ASSERT_FALSE(bad);
  // Checked before the next line dereferences it, since process() can be empty.
  ASSERT_TRUE(bad.error().process());
  EXPECT_EQ(bad.error().process()->kind, BoundedProcessError::Kind::Timeout);
}

// Dropping the awaiting operation, by aborting its task or by a deadline of
// the caller, must take the child and its group down long before the run's
// own timeout.
TEST(BoundedRunAsync, CancellingTheAwaitKillsTheChildAndGroup) {
  enum class Cut { AbortTask, CallerDeadline };
  for (Cut cut : {Cut::AbortTask, Cut::CallerDeadline}) {
    vorn_test::TempDir dir;
    // $! is the background sleep and $$ the shell itself. The child file is written last, so once
    // its pid can be read the grandchild's pid has been written too, and cutting the run at that
    // moment loses neither.
    auto script = "sleep 1000 & echo $! > '" + (dir / "grandchild").string() + "'; echo $$ > '" +
                  (dir / "child").string() + "'; wait";
    auto rt = make_runtime();
    const auto started = std::chrono::steady_clock::now();
    if (cut == Cut::AbortTask) {
      // With a run limit of 3600 seconds, a child that dies within the waits below was taken down
      // by the cut and not by its own timeout.
      auto task = rt.spawn(run_bounded_command_async(sh(script), 3600s, 1 << 20));
      // This blocks the test thread while the runtime's workers run the task. Waiting for the pid
      // ensures that the abort hits a script that is already running.
      pid_t child = read_pid_file(dir / "child");
      ASSERT_GT(child, 0);
      task.abort();
      auto joined = rt.block_on(task.join());
      EXPECT_FALSE(joined);  // the task was aborted
      EXPECT_TRUE(gone_within(child, 10s));
    } else {
      // The caller's one second leaves the script time to write both files, which are read after
      // the cut because they outlive the processes.
      auto r = rt.block_on(ae::timeout(1s, run_bounded_command_async(sh(script), 3600s, 1 << 20)));
      EXPECT_FALSE(r);
      pid_t child = read_pid_file(dir / "child");
      ASSERT_GT(child, 0);
      EXPECT_TRUE(gone_within(child, 10s));
    }
    pid_t grandchild = read_pid_file(dir / "grandchild");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, 10s));
    // Far below both the run's 3600 seconds and the sleep's 1000, so nothing here can have ended
    // by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  }
}

SessionOptions session_options(std::size_t chunk = 4096) {
  SessionOptions o;
  o.max_queued_chunks = 16;
  // The same limit applies to a single write to standard input, which is why one test passes 8
  // here.
  o.max_chunk_bytes = chunk;
  o.kill_on_release = true;
  return o;
}

// Streams are not piped unless asked for; ToCommand shows stderr at Inherit by default. Session
// tests wrap their spec here so that input and both outputs pass through the session.
SpawnSpec piped(SpawnSpec spec) {
  spec.stdin = StdioMode::Piped;
  spec.stdout = StdioMode::Piped;
  spec.stderr = StdioMode::Piped;
  return spec;
}

// Chunks are joined per stream, because how the output is cut into chunks is not fixed.
// Completions are kept as debug texts in the order of arrival.
struct Drained {
  std::string out, err;
  std::vector<std::string> completions;
};

// The session is held by reference, so it must stay alive until this coroutine has finished.
// Callers await it at once, with the session in their own frame.
ae::Async<Drained> drain(const ProcessSession& s) {
  Drained d;
  // An empty item means that the stream has closed and ends the loop. If the child never closes
  // its outputs, the loop does not end.
  while (auto item = co_await s.next_output()) {
    if (item->kind == ProcessOutput::Kind::Chunk)
      (item->stream == SessionStream::Stdout ? d.out : d.err) += item->bytes;
    else
      d.completions.push_back(item->completion.debug());
  }
  co_return d;
}

TEST(ProcessSession, StreamsOutputAndReportsTheExit) {
  auto rt = make_runtime();
  rt.block_on([]() -> ae::Async<void> {
    auto s = co_await piped(sh("echo hi; echo err >&2; exit 3")).spawn_session(session_options());
    EXPECT_TRUE(s) << s.error().text();
    if (!s) co_return;
    EXPECT_GT(s->pid(), 0u);
    auto d = co_await drain(*s);
    EXPECT_EQ(d.out, "hi\n");
    EXPECT_EQ(d.err, "err\n");
    // The two streams close independently, so their completions may arrive in either order;
    // sorting makes the comparison stable.
    std::sort(d.completions.begin(), d.completions.end());
    EXPECT_EQ(d.completions, (std::vector<std::string>{"StderrEof", "StdoutEof"}));
    EXPECT_FALSE(co_await s->next_output());  // stays closed
    EXPECT_TRUE(co_await s->wait());
    // There are two layers: the outer value says whether asking worked, the inner one whether an
    // exit status is there yet. Both must hold before code and signal are read.
    auto st = s->poll();
    EXPECT_TRUE(st && *st);
    if (st && *st) {
      EXPECT_EQ((*st)->code, 3);
      EXPECT_EQ((*st)->signal, std::nullopt);
    }
  }());
}

TEST(ProcessSession, FeedsStandardInputWithinTheChunkLimit) {
  auto rt = make_runtime();
  rt.block_on([]() -> ae::Async<void> {
    auto s = co_await piped(SpawnSpec("/bin/cat")).spawn_session(session_options(8));
    EXPECT_TRUE(s);
    if (!s) co_return;
    // One byte over the limit of 8. The write of exactly 8 bytes below is accepted, so the limit
    // itself is included.
    auto big = co_await s->write_stdin(std::string(9, 'x'));
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_EQ(big.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(big.error().text(), "session stdin write exceeds max_chunk_bytes");
    }
    EXPECT_TRUE(co_await s->write_stdin("12345678"));
    // cat ends when it reads end of file. Without this close it would wait for more input and
    // drain would never return.
    EXPECT_TRUE(co_await s->close_stdin());
    auto d = co_await drain(*s);
    EXPECT_EQ(d.out, "12345678");  // the refused write wrote nothing
    EXPECT_TRUE(co_await s->wait());
  }());
}

// try_next_output, asked again until it answers: an item, or nothing once
// the stream has closed.
ae::Async<std::optional<ProcessOutput>> try_until_answered(const ProcessSession& s) {
  for (;;) {
    // The outer optional is empty while nothing is queued, and then the loop goes on. Once it has
    // a value, the inner one is an item or, if empty, the closed stream, and that is what the
    // caller gets.
    if (auto answer = s.try_next_output()) co_return std::move(*answer);
    // Sleeping gives the worker thread back to the runtime between two tries instead of spinning
    // on it.
    co_await ae::sleep(1ms);
  }
}

TEST(ProcessSession, TakesWhatIsQueuedWithoutWaitingAndSaysWhenTheStreamHasClosed) {
  auto rt = make_runtime();
  rt.block_on([]() -> ae::Async<void> {
    auto s = co_await piped(SpawnSpec("/bin/cat")).spawn_session(session_options());
    EXPECT_TRUE(s);
    if (!s) co_return;
    // cat writes nothing before it has read something.
    EXPECT_FALSE(s->try_next_output());
    EXPECT_TRUE(co_await s->write_stdin("abc"));
    auto first = co_await try_until_answered(*s);
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first->kind, ProcessOutput::Kind::Chunk);
      EXPECT_EQ(first->stream, SessionStream::Stdout);
      EXPECT_EQ(first->bytes, "abc");
    }
    EXPECT_TRUE(co_await s->close_stdin());
    std::vector<std::string> completions;
    // The loop stops at the empty inner value. By now the single chunk has been taken, so just the
    // two completions may follow.
    while (auto item = co_await try_until_answered(*s)) {
      EXPECT_EQ(item->kind, ProcessOutput::Kind::Completed);
      completions.push_back(item->completion.debug());
    }
    std::sort(completions.begin(), completions.end());
    EXPECT_EQ(completions, (std::vector<std::string>{"StderrEof", "StdoutEof"}));
    // Closed stays closed, for either way of asking.
    auto again = s->try_next_output();
    // The outer value is present and the inner one empty, which means closed. The check before the
    // first write got an empty outer value instead, which means nothing yet.
    EXPECT_TRUE(again && !*again);
    EXPECT_FALSE(co_await s->next_output());
    EXPECT_TRUE(co_await s->wait());
  }());
}

TEST(ProcessSession, KillEndsTheChildWithSignalNine) {
  auto rt = make_runtime();
  rt.block_on([]() -> ae::Async<void> {
    auto s = co_await piped(SpawnSpec("/bin/sleep").arg("1000")).spawn_session(session_options());
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto running = s->poll();
    EXPECT_TRUE(running && !*running);
    EXPECT_TRUE(co_await s->kill());
    // Polled straight after the kill, with no wait in between: once kill has returned, the exit
    // status must already be known.
    auto st = s->poll();
    EXPECT_TRUE(st && *st);
    if (st && *st) {
      EXPECT_EQ((*st)->signal, 9);
      EXPECT_EQ((*st)->code, std::nullopt);
      // In a raw wait status the low seven bits hold the ending signal, so death by signal 9
      // without a core dump is plain 9.
      EXPECT_EQ((*st)->raw_status, 9);
    }
    EXPECT_TRUE(gone(static_cast<pid_t>(s->pid())));
  }());
}

TEST(ProcessSession, MissingProgramFailsWithNotFound) {
  auto rt = make_runtime();
  auto r = rt.block_on(piped(SpawnSpec("vorn-no-such-program-anywhere")).spawn_session(session_options()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

// A process of our own that stays until it is killed.
pid_t start_owner() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // pause returns after a handled signal, so it is called in a loop. The forked child never
    // leaves this loop and so never runs on into the test code.
    for (;;) ::pause();
  }
  return pid;
}

// A process of our own for a child's lifetime to follow, killed and reaped
// when the test ends at the latest.
class OwnerLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked before the test body builds its runtime, so that runtime's threads do not exist yet
    // at the fork.
    owner_ = start_owner();
    ASSERT_GT(owner_, 0);
  }
  void TearDown() override { end_owner(); }

  // Kills and reaps the owner, once; its pid stays known.
  void end_owner() {
    // Both conditions protect other processes. After a failed fork owner_ is -1, and kill with -1
    // would signal everything this user may signal. After a reap the pid may already belong to a
    // new process.
    if (owner_ <= 0 || reaped_) return;
    ::kill(owner_, SIGKILL);
    ::waitpid(owner_, nullptr, 0);
    reaped_ = true;
  }

  // A long sleep that lives only as long as the owner.
  SpawnSpec owned_sleep() const {
    auto spec = piped(SpawnSpec("/bin/sleep").arg("1000"));
    spec.lifetime = ProcessLifetime::owner(owner_);
    return spec;
  }

  pid_t owner_ = -1;
  bool reaped_ = false;
};

TEST_F(OwnerLifetime, ChildIsKilledWhenItsOwnerExits) {
  auto rt = make_runtime();
  // The captured pointer lives in the lambda object, a temporary that lasts until block_on returns
  // and therefore as long as the coroutine needs it.
  rt.block_on([this]() -> ae::Async<void> {
    auto spec = owned_sleep();
    auto s = co_await std::move(spec).spawn_session(session_options());
    EXPECT_TRUE(s) << s.error().text();
    if (!s) co_return;
    EXPECT_TRUE(s->owner_watch_armed());
    ::kill(owner_, SIGKILL);
    // The killed owner stays a zombie until TearDown reaps it, so the watch has to react to the
    // exit itself, not to the pid disappearing. The sleep would run for 1000 seconds, so an end
    // within 30 comes from the watch.
    auto waited = co_await ae::timeout(30s, s->wait());
    EXPECT_TRUE(waited && *waited);
    auto st = s->poll();
    EXPECT_TRUE(st && *st && (*st)->signal == 9);
  }());
}

TEST_F(OwnerLifetime, KillReleasesTheWatch) {
  auto rt = make_runtime();
  rt.block_on([this]() -> ae::Async<void> {
    auto spec = owned_sleep();
    auto s = co_await std::move(spec).spawn_session(session_options());
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await s->kill());
    // The owner is still alive here, so the watch was let go because the child ended.
    EXPECT_FALSE(s->owner_watch_armed());
  }());
}

TEST_F(OwnerLifetime, VanishedOwnerFailsTheSpawnWithoutAChild) {
  // The owner is reaped as well as killed, because a zombie's pid still exists. owner_ keeps the
  // old number for the spec below.
  end_owner();
  vorn_test::TempDir dir;
  auto marker = dir / "started";
  auto rt = make_runtime();
  auto spec = piped(sh("touch '" + marker.string() + "'"));
  spec.lifetime = ProcessLifetime::owner(owner_);
  auto r = rt.block_on(std::move(spec).spawn_session(session_options()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "NotFound: " + IoError::from_errno(ESRCH).text());
  // The script would create the marker at once, so its absence shows that the failed spawn left no
  // child that ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessExitWatch, ReportsAChildsExitAndLatchesIt) {
  auto rt = make_runtime();
  pid_t child = ::fork();
  // The forked child calls nothing but pause and _exit, because the runtime's threads were not
  // copied along and may have held locks. _exit also skips the exit handlers inherited from the
  // test program.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto watch = ProcessExitWatch::open(child);
  ASSERT_TRUE(watch) << watch.error().text();
  EXPECT_TRUE(watch->status_reported());
  EXPECT_FALSE(watch->latched());
  ::kill(child, SIGTERM);
  auto seen = rt.block_on(watch->exited());
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->is_reported());
  EXPECT_EQ(seen->status.signal, SIGTERM);
  // The status was read without reaping: the child is still ours to reap.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The observation is kept in the watch. The child has been reaped by now, so asking exited again
  // below can only be answered from what was kept.
  EXPECT_EQ(watch->latched(), seen.value());
  EXPECT_EQ(rt.block_on(watch->exited()).value(), seen.value());
}

TEST(ProcessExitWatch, ObservesAnotherProcessesExitAsUnreported) {
  // A grandchild that outlives its shell is not our child: its status is
  // not ours to read.
  vorn_test::TempDir dir;
  auto pid_file = dir / "orphan";
  // The sleep's three streams go to /dev/null so that it does not hold the run's output pipes
  // open. The shell then exits normally and the sleep lives on as an orphan under another parent.
  auto out = run_bounded(sh("sleep 1000 >/dev/null 2>&1 </dev/null & echo $! > '" + pid_file.string() + "'"), 20s,
                         1 << 20);
  ASSERT_TRUE(out) << out.error().text();
  pid_t orphan = read_pid_file(pid_file);
  ASSERT_GT(orphan, 0);
  auto watch = ProcessExitWatch::open(orphan);
  ASSERT_TRUE(watch) << watch.error().text();
  EXPECT_FALSE(watch->status_reported());
  auto rt = make_runtime();
  ::kill(orphan, SIGKILL);
  auto seen = rt.block_on(ae::timeout(30s, watch->exited()));
  // Two layers again: the outer one is empty if the 30 seconds ran out, the inner one holds an
  // error if watching failed.
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, platform::process::ProcessExitObservation::unreported());
}

TEST(ProcessExitWatch, OpenRefusesMissingAndInvalidPids) {
  pid_t child = start_owner();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child was killed and reaped, so its pid names no process now; a mere zombie would still be
  // found.
  auto missing = ProcessExitWatch::open(child);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::process::ProcessInspectErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "NotFound: " + IoError::from_errno(ESRCH).text());
  EXPECT_EQ(missing.error().into_io().kind, IoErrorKind::NotFound);
  EXPECT_NE(missing.error().debug().find("kind: NotFound"), std::string::npos);
  // Pid 0 is refused as invalid input, unlike a well-formed pid that names nobody, which gives
  // NotFound.
  auto invalid = ProcessExitWatch::open(0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().into_io().kind, IoErrorKind::InvalidInput);
}

TEST(ProcessExitStatus, DecodesRawStatuses) {
  using platform::process::ProcessExitStatus;
  struct Case {
    int raw;
    std::optional<int> code, signal;
  } cases[] = {{0, 0, {}}, {3 << 8, 3, {}}, {9, {}, 9}, {15 | 0x80, {}, 15}, {(19 << 8) | 0x7F, {}, {}}};
  for (const auto& c : cases) {
    auto s = ProcessExitStatus::from_raw(c.raw);
    EXPECT_EQ(s.code, c.code) << c.raw;
    EXPECT_EQ(s.signal, c.signal) << c.raw;
    EXPECT_EQ(s.raw_status, c.raw);
  }
}

TEST(CaptureIdentity, TellsLiveEndedAndPidZeroApart) {
  using platform::process::IdentityCapture;
  using platform::process::capture_identity;
  auto zero = capture_identity(0);
  EXPECT_EQ(zero.kind, IdentityCapture::Kind::LookupFailed);
  ASSERT_TRUE(zero.error);
  EXPECT_EQ(zero.error->kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(zero.error->text(), "PID zero has no process identity");

  auto self = capture_identity(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self.kind, IdentityCapture::Kind::Captured);
  EXPECT_EQ(self.identity.pid, static_cast<std::uint32_t>(::getpid()));
  // The bound is a moment in 2020 in Unix seconds. A start time counted from boot would fall far
  // below it.
  EXPECT_GT(self.identity.start_seconds, 1'600'000'000u);
  EXPECT_EQ(capture_identity(static_cast<std::uint32_t>(::getpid())), self);  // stable

  pid_t ended = start_owner();
  ::kill(ended, SIGKILL);
  ::waitpid(ended, nullptr, 0);
  EXPECT_EQ(capture_identity(static_cast<std::uint32_t>(ended)).kind, IdentityCapture::Kind::NoSuchProcess);
  // This number does not fit a positive signed pid. It must be answered as no such process and not
  // wrap round to a negative pid, which system calls read as a process group.
  EXPECT_EQ(capture_identity(0x80000000u).kind, IdentityCapture::Kind::NoSuchProcess);
}

TEST(HomeDir, IsTheVariableOrNothing) {
  const char* old = std::getenv("HOME");
  // Copied, because the setenv below may invalidate the text that getenv points to.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/some home", 1);
  EXPECT_EQ(platform::host::home_dir(), std::filesystem::path("/tmp/some home"));
  ::unsetenv("HOME");
  EXPECT_EQ(platform::host::home_dir(), std::nullopt);
  // If HOME was not set before, the unsetenv above has already restored that state.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace hosket_api::process_adapter
