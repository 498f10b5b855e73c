#include "velquist/platform/descendant_monitor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_test/threads.hpp"

extern char** environ;

namespace velquist::platform {
namespace {

using namespace std::chrono_literals;
using Kind = DescendantEvent::Kind;
using vorn_test::new_thread_named;
using vorn_test::thread_runs;
using vorn_test::threads_named;

pid_t spawn_sh(const std::string& script) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  return pid;
}

std::size_t count_kind(const std::vector<DescendantEvent>& ev, Kind k) {
  return static_cast<std::size_t>(
      std::count_if(ev.begin(), ev.end(), [&](const DescendantEvent& e) { return e.kind == k; }));
}

// Collects what the monitor reports, from its thread, and which thread
// reported it.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<DescendantEvent> events;
  std::vector<pid_t> reporters;

  DescendantCallback callback() {
    return [this](const DescendantEvent& e) {
      std::lock_guard lock(m);
      events.push_back(e);
      reporters.push_back(::gettid());
      cv.notify_all();
    };
  }
  pid_t last_reporter() {
    std::lock_guard lock(m);
    return reporters.empty() ? 0 : reporters.back();
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(events); });
  }
  // Waits for the monitor's one Ended report.
  bool wait_for_end() { return wait_for([](const auto& ev) { return count_kind(ev, Kind::Ended) == 1; }); }
  std::vector<DescendantEvent> snapshot() {
    std::lock_guard lock(m);
    return events;
  }
};

// Spawns the script as a root and starts the monitor over it, reporting to
// `rec`: the root's pid, or -1 when either could not be started.
pid_t monitored_sh(const std::string& script, const std::shared_ptr<DescendantMonitorStop>& stop, Recorder& rec) {
  const pid_t root = spawn_sh(script);
  if (root <= 0 || !start_descendant_monitor(root, stop, rec.callback()).has_value()) return -1;
  return root;
}

TEST(DescendantMonitor, ReportsAGrandchildComingAndGoing) {
  auto stop = std::make_shared<DescendantMonitorStop>();
  Recorder rec;
  pid_t root = monitored_sh("sleep 1; true", stop, rec);
  ASSERT_GT(root, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  ASSERT_TRUE(rec.wait_for_end());
  auto ev = rec.snapshot();
  ASSERT_EQ(count_kind(ev, Kind::Appeared), 1u);
  ASSERT_EQ(count_kind(ev, Kind::Vanished), 1u);
  auto appeared = *std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.kind == Kind::Appeared; });
  auto vanished = *std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.kind == Kind::Vanished; });
  EXPECT_EQ(appeared.parent_pid, root);
  EXPECT_EQ(vanished.pid, appeared.pid);
  EXPECT_EQ(ev.back().kind, Kind::Ended);
  EXPECT_TRUE(stop->is_stopped());
}

TEST(DescendantMonitor, RootKilledReportsEveryKnownDescendantThenEnds) {
  auto stop = std::make_shared<DescendantMonitorStop>();
  Recorder rec;
  pid_t root = monitored_sh("sleep 30 & sleep 30 & wait", stop, rec);
  ASSERT_GT(root, 0);
  ASSERT_TRUE(rec.wait_for([](auto& ev) { return count_kind(ev, Kind::Appeared) == 2; }));

  // Reaping the root makes it disappear from the table.
  ::kill(root, SIGKILL);
  ::waitpid(root, nullptr, 0);
  ASSERT_TRUE(rec.wait_for_end());
  auto ev = rec.snapshot();
  std::vector<pid_t> appeared, vanished;
  for (auto& e : ev) {
    if (e.kind == Kind::Appeared) appeared.push_back(e.pid);
    if (e.kind == Kind::Vanished) vanished.push_back(e.pid);
  }
  std::sort(appeared.begin(), appeared.end());
  std::sort(vanished.begin(), vanished.end());
  EXPECT_EQ(appeared, vanished);
  EXPECT_EQ(ev.back().kind, Kind::Ended);

  for (pid_t p : appeared) ::kill(p, SIGKILL);
}

TEST(DescendantMonitor, StopEndsMonitoringPromptlyWhileTheRootRuns) {
  auto stop = std::make_shared<DescendantMonitorStop>();
  Recorder rec;
  pid_t root = monitored_sh("exec sleep 30", stop, rec);
  ASSERT_GT(root, 0);
  stop->stop();
  stop->stop();  // idempotent
  EXPECT_TRUE(rec.wait_for_end());
  EXPECT_EQ(count_kind(rec.snapshot(), Kind::Vanished), 0u);
  ::kill(root, SIGKILL);
  ::waitpid(root, nullptr, 0);
}

// The handle owns its monitor thread: once its owner has stopped it, or has
// let it go after the root ended, no thread of the monitor runs any more.
// Only the monitor's own threads are looked at, whatever else the process
// runs meanwhile.
TEST(DescendantMonitor, TheHandleJoinsTheMonitorThread) {
  {
    Recorder rec;
    auto stop = std::make_shared<DescendantMonitorStop>();
    const auto pumps_before = threads_named(kDescendantPumpThreadName);
    const auto wakers_before = threads_named(kDescendantStopThreadName);
    pid_t root = monitored_sh("exec sleep 30", stop, rec);
    ASSERT_GT(root, 0);
    // Both wait for the stop while the root runs. The waker starts under the
    // pump's name, which it inherits, so it is found first: the pump named
    // itself before it started the waker.
    const pid_t waker = new_thread_named(kDescendantStopThreadName, wakers_before);
    const pid_t pump = new_thread_named(kDescendantPumpThreadName, pumps_before);
    ASSERT_GT(pump, 0);
    ASSERT_GT(waker, 0);
    EXPECT_TRUE(thread_runs(pump));
    stop->stop();
    EXPECT_FALSE(thread_runs(pump));
    EXPECT_FALSE(thread_runs(waker));
    EXPECT_EQ(rec.snapshot().back().kind, Kind::Ended);
    EXPECT_EQ(rec.last_reporter(), pump);
    ::kill(root, SIGKILL);
    ::waitpid(root, nullptr, 0);
  }
  {
    Recorder rec;
    auto stop = std::make_shared<DescendantMonitorStop>();
    pid_t root = monitored_sh("sleep 0.2", stop, rec);
    ASSERT_GT(root, 0);
    ASSERT_EQ(::waitpid(root, nullptr, 0), root);
    ASSERT_TRUE(rec.wait_for_end());
    const pid_t pump = rec.last_reporter();  // Ended comes from the monitor thread
    ASSERT_NE(pump, ::gettid());
    stop.reset();
    EXPECT_FALSE(thread_runs(pump));
  }
}

// A callback may hold the last reference to its own handle (a watch that
// keeps the handle does): the handle then goes on the monitor thread as it
// ends, which cannot join itself and finishes on its own instead of ending
// the program.
TEST(DescendantMonitor, ACallbackHoldingTheLastReferenceLetsItsThreadFinish) {
  pid_t root = spawn_sh("sleep 0.2");
  ASSERT_GT(root, 0);
  Recorder rec;
  auto stop = std::make_shared<DescendantMonitorStop>();
  auto record = rec.callback();
  ASSERT_TRUE(start_descendant_monitor(root, stop, [keep = stop, record](const DescendantEvent& e) { record(e); })
                  .has_value());
  stop.reset();
  ASSERT_EQ(::waitpid(root, nullptr, 0), root);
  ASSERT_TRUE(rec.wait_for_end());
  const pid_t pump = rec.last_reporter();
  ASSERT_NE(pump, ::gettid());
  // Nobody joins it: it ends on its own, some time after its last callback.
  for (int i = 0; i < 1000 && thread_runs(pump); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(thread_runs(pump));
}

TEST(DescendantMonitor, UninspectableRootEndsAtOnceWithoutError) {
  pid_t gone = spawn_sh("exit 0");
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  Recorder rec;
  auto r = start_descendant_monitor(gone, std::make_shared<DescendantMonitorStop>(), rec.callback());
  ASSERT_TRUE(r.has_value());
  auto ev = rec.snapshot();  // reported synchronously, before the call returned
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::Ended);
}

TEST(DescendantMonitorStop, WaitTimeoutReportsTheFlag) {
  DescendantMonitorStop stop;
  EXPECT_FALSE(stop.wait_timeout(1ms));
  stop.stop();
  EXPECT_TRUE(stop.wait_timeout(24h));  // returns at once once stopped
}

}  // namespace
}  // namespace velquist::platform
