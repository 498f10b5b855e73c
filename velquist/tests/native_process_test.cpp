/*
 * Drives NativeProcess with real children and checks its life from start to destruction, the
 * output it keeps as raw bytes and as lines, the hooks it calls and the pid log. Tests usually
 * build a config with sh_config, turn it into a process with make, start it and call finish, and
 * only then compare the output, since an exit alone does not mean that the capture is complete.
 * Line queues and histories sit in a shared state, read here under its lock. Smaller tests cover
 * line splitting, number settings and debug scopes.
 */
#include "velquist/native_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runner_test_support.hpp"
#include "velquist/debug_scope.hpp"
#include "velquist/descendant_monitor.hpp"
#include "velquist/env_vars.hpp"
#include "velquist/pid_log.hpp"
#include "velquist/platform/descendant_monitor.hpp"
#include "vorn_base/unique_fd.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/threads.hpp"

using namespace std::chrono_literals;
using velquist::NativeProcess;
using velquist::ProcessConfig;
using velquist::ProcessErrorKind;
using velquist::Stream;
using velquist::TaggedLine;

namespace {

// With separate_stderr false, standard error is captured as part of standard output. The process
// group setting keeps its default, so a test whose kill must reach grandchildren sets it itself.
ProcessConfig sh_config(const std::string& script, bool separate_stderr = true) {
  ProcessConfig c;
  c.command = std::vector<std::string>{"/bin/sh", "-c", script};
  c.capture = true;
  c.separate_stderr = separate_stderr;
  c.stdin_mode = velquist::StdioMode::Null;
  return c;
}

// Passes no hooks; tests that need them call new_with_options directly.
std::unique_ptr<NativeProcess> make(ProcessConfig c, std::optional<std::uint64_t> limit = std::nullopt) {
  return NativeProcess::new_with_options(std::move(c), nullptr, limit, std::nullopt);
}

// Waits for the exit and for the capture to end.
std::int32_t finish(NativeProcess& p) {
  std::optional<std::int32_t> code;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!code && std::chrono::steady_clock::now() < until) {
    auto r = p.poll();
    EXPECT_TRUE(r.has_value());
    if (r && *r) code = *r;
    else std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(code.has_value());
  // poll can report the exit while output is still being read, so completion of the capture and
  // the end of the readers are awaited separately. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  EXPECT_TRUE(p.wait_for_capture_completion_with_deadline(velquist::deadline_after(20s)));
  EXPECT_TRUE(p.wait_for_capture_readers_with_deadline(velquist::deadline_after(20s)));
  // -1000 is neither an exit code, 0 to 255, nor a negated signal number, so a caller that
  // compares the code fails as well.
  return code.value_or(-1000);
}

// Copies the lines while holding the lock, so the caller can compare its own list without it.
std::vector<std::string> lines_of(NativeProcess& p, Stream s) {
  auto& st = *p.shared_state();
  std::lock_guard g(st.lock);
  return s == Stream::Stdout ? st.queue.stdout_history : st.queue.stderr_history;
}

}  // namespace

TEST(LineSplitting, CarriageReturnsEmptyLinesAndPendingBytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;
  };
  // The pending text carries an unfinished line into the next chunk: "par" and then "tial\nrest"
  // give the line "partial" and leave "rest". A carriage return is dropped only directly before a
  // newline, even when the two arrive in different chunks, and is kept inside a line. Empty lines
  // yield nothing.
  const Case cases[] = {
      {{"a\r\nb\n"}, {"a", "b"}, ""},
      {{"\n\n"}, {}, ""},
      {{"\r\n"}, {}, ""},
      {{"x"}, {}, "x"},
      {{"a\rb\n"}, {"a\rb"}, ""},
      {{"one\r", "\ntwo\n"}, {"one", "two"}, ""},
      {{"par", "tial\nrest"}, {"partial"}, "rest"},
  };
  for (const Case& c : cases) {
    std::string pending;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks)
      for (auto& l : velquist::split_lines(pending, chunk)) got.push_back(l);
    EXPECT_EQ(got, c.lines) << c.chunks.front();
    EXPECT_EQ(pending, c.pending) << c.chunks.front();
  }
}

TEST(NativeProcess, CapturesRawBytesLinesAndExitCode) {
  auto p = make(sh_config("printf 'a\\r\\nb\\n\\nx'; printf 'e1\\ne2' >&2; exit 5"));
  ASSERT_TRUE(p->start().has_value());
  EXPECT_EQ(finish(*p), 5);
  EXPECT_EQ(p->captured_stdout_raw(), "a\r\nb\n\nx");
  EXPECT_EQ(p->captured_stderr_raw(), "e1\ne2");
  EXPECT_EQ(lines_of(*p, Stream::Stdout), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(lines_of(*p, Stream::Stderr), (std::vector<std::string>{"e1", "e2"}));
  auto& st = *p->shared_state();
  std::lock_guard g(st.lock);
  // Three lines from standard output and two from standard error make five; the empty line before
  // x is not counted. The byte counts leave out line ends: a, b and x are 3, and e1 and e2 add 4,
  // which gives 7. The last line of each stream has no newline and is delivered all the same.
  EXPECT_EQ(st.queue.combined_history.size(), 5u);
  EXPECT_EQ(st.queue.combined_unread.size(), 5u);
  EXPECT_EQ(st.queue.stdout_line_bytes, 3u);
  EXPECT_EQ(st.queue.combined_line_bytes, 7u);
  // Both streams ended with a real end of file. When completion is forced after the drain, as in a
  // later test, the flag stays false.
  EXPECT_TRUE(st.queue.stream_eof[0] && st.queue.stream_eof[1]);
}

TEST(NativeProcess, StderrJoinsStdoutWhenNotSeparate) {
  auto p = make(sh_config("printf 'err line\\n' >&2", false));
  ASSERT_TRUE(p->start().has_value());
  EXPECT_EQ(finish(*p), 0);
  EXPECT_EQ(p->captured_stdout_raw(), "err line\n");
  EXPECT_EQ(p->captured_stderr_raw(), "");
  auto& st = *p->shared_state();
  std::lock_guard g(st.lock);
  // Tagged as Stdout although the script wrote to standard error: in a joined stream the origin is
  // lost.
  EXPECT_EQ(st.queue.combined_history, (std::vector<TaggedLine>{{Stream::Stdout, "err line"}}));
}

TEST(NativeProcess, OutputLimitIsExactAndStopsLines) {
  struct Case {
    const char* script;
    bool overflow;
    const char* raw;
    std::vector<std::string> lines;
  };
  // The first script writes exactly 10 bytes and stays within the limit. The second writes 11, so
  // the raw capture keeps 10 and drops the Z. In the third the first 10 bytes have no newline and
  // wait for the rest of their line; the next chunk goes over the limit, and the waiting text
  // never becomes a line.
  const Case cases[] = {
      {"printf '123456789\\n'", false, "123456789\n", {"123456789"}},
      {"printf '1234\\n67890Z'", true, "1234\n67890", {}},  // the chunk that crosses the limit yields no lines
      {"printf '1234567890'; sleep 0.1; printf 'more\\n'", true, "1234567890", {}},
  };
  for (const Case& c : cases) {
    auto p = make(sh_config(c.script), 10);
    ASSERT_TRUE(p->start().has_value());
    // The code is 0 in the overflow cases too: the child runs to its own end, and the excess shows
    // in the flag instead of an error.
    EXPECT_EQ(finish(*p), 0) << c.script;
    EXPECT_EQ(p->shared_state()->overflow.load(), c.overflow) << c.script;
    EXPECT_EQ(p->captured_stdout_raw(), c.raw) << c.script;
    EXPECT_EQ(lines_of(*p, Stream::Stdout), c.lines) << c.script;
  }
}

TEST(NativeProcess, LifecycleErrors) {
  auto p = make(sh_config("exit 0"));
  // Before the start, poll succeeds without a code, whereas kill is an error.
  auto polled = p->poll();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());
  auto k = p->kill();
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().kind, ProcessErrorKind::NotRunning);
  EXPECT_EQ(k.error().text(), "process is not running");
  ASSERT_TRUE(p->start().has_value());
  auto again = p->start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "process already started");
  finish(*p);

  ProcessConfig empty;
  empty.command = std::vector<std::string>{};
  auto e = make(empty)->start();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, ProcessErrorKind::Spawn);

  ProcessConfig missing;
  missing.command = std::vector<std::string>{"/no/such/program"};
  missing.capture = true;
  auto m = make(missing)->start();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "failed to spawn process: No such file or directory (os error 2)");
  EXPECT_EQ(m.error().debug(), "Spawn(No such file or directory (os error 2))");
}

TEST(NativeProcess, ShellLineAndCompleteEnvironment) {
  runner_test::EnvGuard parent_only("VORN_PARENT_ONLY", "1");
  ProcessConfig c;
  // A shell runs this line and expands the variables. ONLY comes from the config, while the
  // variable set in this process must read as unset: a given environment replaces the inherited
  // one and is not added to it.
  c.command = velquist::ShellLine{"printf '%s|%s' \"$ONLY\" \"${VORN_PARENT_ONLY:-unset}\""};
  c.env = std::vector<std::pair<std::string, std::string>>{{"ONLY", "v"}};
  c.capture = true;
  auto p = make(c);
  ASSERT_TRUE(p->start().has_value());
  EXPECT_EQ(finish(*p), 0);
  EXPECT_EQ(p->captured_stdout_raw(), "v|unset");
}

TEST(NativeProcess, SignalledChildHasNegativeCode) {
  // $$ is the shell's own pid, so the direct child dies of signal 9 and the code is that number
  // negated.
  auto p = make(sh_config("kill -9 $$"));
  ASSERT_TRUE(p->start().has_value());
  EXPECT_EQ(finish(*p), -9);
}

TEST(NativeProcess, KillStopsTheWholeGroup) {
  vorn_test::TempDir dir;
  // sleep inherits the ignored SIGTERM from the shell, so only SIGKILL can end either of them
  // early.
  auto c = sh_config("trap '' TERM; sleep 30 & echo $! > " + (dir / "gc").string() + "; wait");
  c.create_process_group = true;
  auto p = make(c);
  ASSERT_TRUE(p->start().has_value());
  pid_t grandchild = 0;
  // At most 2000 tries of 5 ms, about 10 s. A file that is absent or still empty leaves the pid at
  // 0, and the loop goes on.
  for (int i = 0; i < 2000 && grandchild == 0; ++i) {
    std::ifstream in(dir / "gc");
    in >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(p->kill().has_value());
  auto code = p->poll();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, -9);
  EXPECT_TRUE(runner_test::exits_within(grandchild, 10s));
  EXPECT_TRUE(p->wait_for_capture_readers_with_deadline(velquist::deadline_after(10s)));
}

// Only the object's own threads (found by their names) are looked at,
// whatever else the test process runs meanwhile.
TEST(NativeProcess, DroppingARunningProcessKillsItAndJoinsItsThreads) {
  const char* const names[] = {velquist::kStdoutReaderThreadName, velquist::kStderrReaderThreadName,
                               velquist::kExitWaiterThreadName};
  // Threads that already bear these names are noted before the start, so that the ones this object
  // adds can be told apart from them.
  std::set<pid_t> before[3];
  for (int i = 0; i < 3; ++i) before[i] = vorn_test::threads_named(names[i]);
  auto p = make(sh_config("sleep 30"));
  ASSERT_TRUE(p->start().has_value());
  const auto pid = p->pid();
  ASSERT_TRUE(pid.has_value());
  pid_t owned[3];  // the two readers and the exit waiter
  for (int i = 0; i < 3; ++i) {
    owned[i] = vorn_test::new_thread_named(names[i], before[i]);
    ASSERT_GT(owned[i], 0) << names[i];
    EXPECT_TRUE(vorn_test::thread_runs(owned[i])) << names[i];
  }
  // The destructor has to do all the work before it returns: the checks below look at the pid and
  // the threads once and do not wait.
  p.reset();
  // Reaped, not merely signalled: the pid names no process, not even a zombie.
  EXPECT_EQ(::kill(*pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(vorn_test::thread_runs(owned[i])) << names[i];
}

TEST(NativeProcess, KillAfterExitSendsNoSignalAndStillWaitsForCapture) {
  auto p = make(sh_config("echo done"));
  ASSERT_TRUE(p->start().has_value());
  EXPECT_EQ(finish(*p), 0);
  // After an exit that was already seen, kill succeeds, unlike before a start, and the code stays
  // 0. A signal sent now could reach a stranger, since the system may reuse the pid of a reaped
  // child.
  ASSERT_TRUE(p->kill().has_value());
  auto code = p->poll();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p->captured_stdout_raw(), "done\n");
}

TEST(NativeProcess, GrandchildHoldingThePipeDoesNotHoldCaptureBeyondTheDrain) {
  // Shortened from the default of 2000 ms, so the capture is given up soon after the shell's exit
  // although the sleep lasts 30 s.
  runner_test::EnvGuard drain("VELQUIST_KILL_DRAIN_TIMEOUT_MS", "200");
  auto p = make(sh_config("sleep 30 & echo started"));
  ASSERT_TRUE(p->start().has_value());
  std::optional<std::int32_t> code;
  while (!code) {
    auto r = p->poll();
    ASSERT_TRUE(r.has_value());
    code = *r;
    std::this_thread::sleep_for(2ms);
  }
  // The exit waiter forces completion after the drain and cancels the readers.
  EXPECT_TRUE(p->wait_for_capture_readers_with_deadline(velquist::deadline_after(20s)));
  EXPECT_EQ(p->captured_stdout_raw(), "started\n");
  auto& st = *p->shared_state();
  std::lock_guard g(st.lock);
  // No end of file was read, because the sleep kept the write end open; the capture was ended by
  // force.
  EXPECT_FALSE(st.queue.stream_eof[0]);
}

TEST(NativeProcess, WithoutCaptureStreamsAreCompleteAtOnce) {
  ProcessConfig c;
  c.command = std::vector<std::string>{"/bin/true"};
  c.capture = false;
  auto p = make(c);
  // Without capture there is nothing to wait for, so even a deadline of zero before the start is
  // met.
  EXPECT_TRUE(p->wait_for_capture_completion_with_deadline(velquist::deadline_after(0s)));
  ASSERT_TRUE(p->start().has_value());
  EXPECT_EQ(finish(*p), 0);
}

TEST(NativeProcess, PipedStdinReachesTheChild) {
  auto c = sh_config("cat");
  c.stdin_mode = velquist::StdioMode::Piped;
  auto p = make(c);
  ASSERT_TRUE(p->start().has_value());
  vorn_base::UniqueFd in = p->take_stdin();
  ASSERT_TRUE(in.valid());
  ASSERT_EQ(::write(in.get(), "fed\n", 4), 4);
  // Closing the write end gives cat its end of file. Left open, cat would keep reading and finish
  // would run into its 20 s limit.
  in.reset();
  EXPECT_EQ(finish(*p), 0);
  EXPECT_EQ(p->captured_stdout_raw(), "fed\n");
}

namespace {

// Keeps the hook calls in order as short strings. Hooks may run on another thread than the test's,
// so add and seen share a lock, and seen returns a copy.
struct RecordingHooks : velquist::ProcessHooks {
  std::mutex lock;
  std::vector<std::string> events;
  bool exact = false;
  bool wants_exact_trace() const override { return exact; }
  void exact_trace_failed() override { add("exact_trace_failed"); }
  void started(pid_t) override { add("started"); }
  void start_descendant_monitor(pid_t) override { add("monitor"); }
  void exited(pid_t, std::int32_t code) override { add("exited " + std::to_string(code)); }
  void add(std::string e) {
    std::lock_guard g(lock);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard g(lock);
    return events;
  }
};

}  // namespace

TEST(NativeProcess, HooksSeeStartMonitorAndOneExit) {
  auto hooks = std::make_shared<RecordingHooks>();
  auto p = NativeProcess::new_with_options(sh_config("exit 2"), hooks, std::nullopt, std::nullopt);
  ASSERT_TRUE(p->start().has_value());
  EXPECT_EQ(finish(*p), 2);
  // Killing after the exit must not report it again, so the list holds a single exited entry.
  ASSERT_TRUE(p->kill().has_value());
  EXPECT_EQ(hooks->seen(), (std::vector<std::string>{"started", "monitor", "exited 2"}));

  // With an exact trace requested the start fails, and exact_trace_failed is the only event
  // recorded: no started, monitor or exited comes with it.
  auto exact = std::make_shared<RecordingHooks>();
  exact->exact = true;
  auto q = NativeProcess::new_with_options(sh_config("exit 0"), exact, std::nullopt, std::nullopt);
  auto r = q->start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "failed to spawn process: exact recursive events require an entitled Endpoint Security provider");
  EXPECT_EQ(exact->seen(), (std::vector<std::string>{"exact_trace_failed"}));
}

TEST(NativeProcess, AttachmentsReportTheLifeAndStopTheMonitorOnRequest) {
  using velquist::ObserverEvent;
  namespace platform = velquist::platform;
  auto [tx, rx] = vorn_base::sync::channel<ObserverEvent>(64);
  std::optional<velquist::ObserverEmitter> observer(
      std::in_place, std::move(tx),
      std::vector<std::uint8_t>{velquist::kObserverCategoryLife, velquist::kObserverCategoryDescendants});
  // Taken before the emitter is moved into the attachments, so the test can still ask later
  // whether the monitor was stopped.
  const auto stop = observer->stop();
  auto hooks = std::make_shared<velquist::ProcessAttachments>(std::move(observer), nullptr);
  const auto pumps = vorn_test::threads_named(platform::kDescendantPumpThreadName);
  const auto wakers = vorn_test::threads_named(platform::kDescendantStopThreadName);
  // wait keeps the shell alive with sleep as its child, which gives the monitor a descendant to
  // find.
  ProcessConfig config = sh_config("sleep 30 & wait");
  config.create_process_group = true;  // the kill takes the `sleep` too
  auto p = NativeProcess::new_with_options(std::move(config), hooks, std::nullopt, std::nullopt);
  ASSERT_TRUE(p->start().has_value());
  // The monitor's waker bears the monitor's name until it names itself.
  const pid_t waker = vorn_test::new_thread_named(platform::kDescendantStopThreadName, wakers);
  // Looked up after the waker, which has its own name by then and cannot be mistaken for the pump.
  const pid_t pump = vorn_test::new_thread_named(platform::kDescendantPumpThreadName, pumps);
  ASSERT_GT(pump, 0);
  ASSERT_GT(waker, 0);
  // The monitor sees the shell's `sleep` while the child lives.
  std::vector<ObserverEvent> seen;
  // Collects events until the first DescendantStarted or for 20 s. That event is then the last one
  // in the list, and after a timeout the check of the last kind fails.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until &&
         std::none_of(seen.begin(), seen.end(), [](const ObserverEvent& e) {
           return e.kind == ObserverEvent::Kind::DescendantStarted;
         })) {
    if (auto e = rx.try_recv()) seen.push_back(*e);
    else std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().kind, ObserverEvent::Kind::Started);
  EXPECT_EQ(seen.back().kind, ObserverEvent::Kind::DescendantStarted);

  // Stopped with the child still running, the monitor and its waker are
  // gone when the stop returns; a second stop finds nothing to do.
  hooks->stop_descendant_monitor();
  EXPECT_TRUE(stop->is_stopped());
  EXPECT_FALSE(vorn_test::thread_runs(pump));
  EXPECT_FALSE(vorn_test::thread_runs(waker));
  hooks->stop_descendant_monitor();
  // No exit code yet: stopping the monitor leaves the child running.
  EXPECT_EQ(p->poll().value(), std::nullopt);

  ASSERT_TRUE(p->kill().has_value());
  EXPECT_EQ(finish(*p), -9);
  // Empties the channel and keeps only the last event. Others may come before it, but Exited has
  // to be the final one, with -9 for the kill.
  std::optional<ObserverEvent> last;
  while (auto e = rx.try_recv()) last = *e;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ObserverEvent::Kind::Exited);
  EXPECT_EQ(last->exit_code, std::optional<std::int32_t>(-9));
}

TEST(PollMutexUntil, EmptySlotReturnsNothingAtTheDeadline) {
  // No child is put into the slot, so the call can only run into its 30 ms deadline. That counts
  // as success without a value and not as an error.
  velquist::ChildSlot slot;
  auto r = velquist::poll_mutex_until(slot, velquist::deadline_after(30ms), 10ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(DrainTimeout, ReadsPlainUnsignedMilliseconds) {
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  };
  // Blanks around the number and a leading plus are accepted, and 0 is a valid setting. A minus
  // sign, a lone plus, trailing letters and 18446744073709551616, which is 2^64 and one too large
  // for 64 bits, fall back to 2000 ms, as does an unset variable.
  const Case cases[] = {
      {"  250 ", 250ms}, {"+250", 250ms}, {"0", 0ms},     {"-5", 2000ms},
      {"abc", 2000ms},   {"", 2000ms},    {"+", 2000ms},  {"12a", 2000ms},
      {"18446744073709551616", 2000ms},   {nullptr, 2000ms},
  };
  for (const Case& c : cases) {
    runner_test::EnvGuard g("VELQUIST_KILL_DRAIN_TIMEOUT_MS", c.value);
    EXPECT_EQ(velquist::env_vars::kill_drain_timeout(), c.expected) << (c.value ? c.value : "unset");
  }
  // With the last flag set, a value of 0 gives the caller's default, 7 ms, whereas the drain
  // timeout above takes 0 as it is.
  velquist::env_vars::EnvVar zero_default{velquist::env_vars::EnvKind::Number, "VORN_TEST_MS", "", "", "", true};
  runner_test::EnvGuard g("VORN_TEST_MS", "0");
  EXPECT_EQ(zero_default.millis_or(7ms), 7ms);
  // The variable still holds 0 and the flag is off, so the default comes from the kind: a Text
  // setting is not read as a number.
  velquist::env_vars::EnvVar text{velquist::env_vars::EnvKind::Text, "VORN_TEST_MS", "", "", "", false};
  EXPECT_EQ(text.millis_or(7ms), 7ms);
}

TEST(PidLog, EachStartAppendsOneLine) {
  vorn_test::TempDir dir;
  const auto path = dir / "pids";
  runner_test::EnvGuard g("VELQUIST_CHILD_PID_LOG_PATH", path.c_str());
  std::vector<pid_t> pids;
  // Each process finishes before the next one starts, which fixes the order of the lines in the
  // log.
  for (int i = 0; i < 3; ++i) {
    auto p = make(sh_config("exit 0"));
    ASSERT_TRUE(p->start().has_value());
    pids.push_back(*p->pid());
    finish(*p);
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, std::to_string(pids[0]) + "\n" + std::to_string(pids[1]) + "\n" + std::to_string(pids[2]) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new log is readable and writable for its owner and closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PidLog, UnwritableLogFailsTheStartAndLeavesNoChild) {
  vorn_test::TempDir dir;
  const auto target = dir / "target";
  std::ofstream(target).put('x');
  const auto link = dir / "link";
  std::filesystem::create_symlink(target, link);
  // Two paths that must be refused: one in a directory that does not exist, and a symbolic link,
  // even though its target is an ordinary file.
  const std::string paths[] = {(dir / "missing" / "pids").string(), link.string()};
  for (const std::string& path : paths) {
    runner_test::EnvGuard g("VELQUIST_CHILD_PID_LOG_PATH", path.c_str());
    auto before = runner_test::live_children();
    // The script would run for 30 s, so the return to the earlier children within 10 s means that
    // a failed start does not leave it running.
    auto p = make(sh_config("sleep 30"));
    auto r = p->start();
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, ProcessErrorKind::Spawn) << path;
    EXPECT_FALSE(p->holds_child());
    EXPECT_TRUE(runner_test::children_back_to(before, 10s)) << path;
  }
  std::ifstream in(target);
  // The target still holds its single x, so nothing was written through the link.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "x");
}

TEST(DebugScope, NestedScopesStackAndUnwind) {
  const std::string key = velquist::thread_key();
  {
    auto outer = velquist::FerlDebugScopeGuard::enter("outer", "f.cpp", 1);
    {
      auto inner = velquist::FerlDebugScopeGuard::enter("inner", "f.cpp", 2);
      // Frames are looked up by thread key and come back outermost first. Each guard removes its
      // frame when its block ends, so the count goes from 2 to 1 to 0.
      auto frames = velquist::debug_frames_of(key);
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].function, "outer");
      EXPECT_EQ(frames[1], (velquist::DebugFrame{"inner", "f.cpp", 2}));
    }
    EXPECT_EQ(velquist::debug_frames_of(key).size(), 1u);
  }
  EXPECT_TRUE(velquist::debug_frames_of(key).empty());

  std::string named_key;
  // The key begins with the thread's name, so the name is set inside the thread before the key is
  // asked for. Reading named_key after the join needs no lock.
  std::thread t([&] {
    ::pthread_setname_np(::pthread_self(), "vq-test-named");
    named_key = velquist::thread_key();
  });
  t.join();
  EXPECT_EQ(named_key.rfind("vq-test-named (", 0), 0u) << named_key;
}
