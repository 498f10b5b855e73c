// A native caller of the process-runner exports of the module's library: it
// loads the library with dlopen, as outside code would, and drives real
// children through the seven vq_native_process_* entry points, freeing
// every line it reads.

#include <Python.h>
#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "velquist/descendant_monitor.hpp"
#include "velquist/native_process.hpp"
#include "velquist/platform/descendant_monitor.hpp"
#include "vorn_native/process_exports.hpp"
#include "vorn_test/threads.hpp"

namespace {

using namespace std::chrono_literals;
using Result = VqNativeProcessResult;
using StartFn = Result (*)(velquist::NativeProcess*);
using CloseFn = Result (*)(velquist::NativeProcess*);
using ReadFn = void (*)(velquist::NativeProcess*, std::uint64_t, std::uint32_t, VqCombinedItem*);
using CaptureFn = void (*)(velquist::NativeProcess*);
using WaitFn = Result (*)(velquist::NativeProcess*, std::uint64_t, std::uint32_t);
using DeadlineFn = bool (*)(velquist::NativeProcess*, std::int64_t, std::uint32_t);

constexpr std::uint64_t kNotRunning = 1, kTimeout = 6;


struct Library {
  void* handle = nullptr;
  StartFn start = nullptr, kill = nullptr;
  CloseFn close = nullptr;
  ReadFn read = nullptr;
  CaptureFn capture = nullptr;
  WaitFn wait = nullptr;
  DeadlineFn deadline = nullptr;
  Library() {
    // The module's Python symbols resolve against the interpreter library
    // this program links; the call keeps the link.
    (void)Py_IsInitialized();
    handle = ::dlopen(VORN_NATIVE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    start = reinterpret_cast<StartFn>(::dlsym(handle, "vq_native_process_start_public"));
    kill = reinterpret_cast<StartFn>(::dlsym(handle, "vq_native_process_kill_public"));
    close = reinterpret_cast<CloseFn>(::dlsym(handle, "vq_native_process_close_public"));
    read = reinterpret_cast<ReadFn>(::dlsym(handle, "vq_native_process_read_combined_public"));
    capture = reinterpret_cast<CaptureFn>(::dlsym(handle, "vq_native_process_wait_for_capture_completion_public"));
    wait = reinterpret_cast<WaitFn>(::dlsym(handle, "vq_native_process_wait_public"));
    deadline = reinterpret_cast<DeadlineFn>(
        ::dlsym(handle, "vq_native_process_wait_for_capture_completion_with_deadline_public"));
  }
  // The library stays loaded until the process ends, as it would in a
  // caller that uses it to the end: its process-wide state (the debug
  // scopes' registry among it) is then still reachable when the leak check
  // runs at exit, which an unloaded library's would not be.
  std::string error() const { return handle ? "" : std::string(::dlerror() ? ::dlerror() : "dlopen failed"); }
  bool complete() const { return start && kill && close && read && capture && wait && deadline; }
};

Library& lib() {
  static Library l;
  return l;
}

std::unique_ptr<velquist::NativeProcess> shell(const std::string& script) {
  velquist::ProcessConfig c;
  c.command = std::vector<std::string>{"/bin/sh", "-c", script};
  c.capture = true;
  c.separate_stderr = true;
  c.create_process_group = true;
  c.stdin_mode = velquist::StdioMode::Null;
  return velquist::NativeProcess::new_with_options(std::move(c), nullptr, std::nullopt, std::nullopt);
}

struct Line {
  std::string text;
  std::uint64_t stream;
};

// One read; a line's buffer is freed here, as a C caller frees it.
std::variant<Line, std::uint64_t> read_one(velquist::NativeProcess* p, std::uint64_t secs, std::uint32_t nanos) {
  VqCombinedItem item{};
  lib().read(p, secs, nanos, &item);
  if (item.capacity == kVqCombinedTimedOut || item.capacity == kVqCombinedEnded) return item.capacity;
  Line line{std::string(reinterpret_cast<const char*>(item.address), item.length), item.stream};
  std::free(reinterpret_cast<void*>(item.address));
  return line;
}

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib().handle, nullptr) << lib().error();
    ASSERT_TRUE(lib().complete());
  }
};

TEST_F(Exports, NullAndNeverStartedProcesses) {
  EXPECT_EQ(lib().close(nullptr).outcome, kNotRunning);
  EXPECT_EQ(lib().wait(nullptr, 0, 0).outcome, kNotRunning);
  lib().capture(nullptr);
  VqCombinedItem item{};
  lib().read(nullptr, 0, 0, &item);
  EXPECT_EQ(item.capacity, kVqCombinedEnded);

  auto p = shell("true");
  EXPECT_EQ(lib().close(p.get()).outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(lib().close(p.get()).outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(lib().wait(p.get(), 0, 0).outcome, kNotRunning);
  EXPECT_EQ(lib().wait(p.get(), 0, kVqNoTimeoutNanos).outcome, kNotRunning);
}

TEST_F(Exports, LinesOfBothStreamsInOrderThenTheEndAndTheExitCode) {
  auto p = shell("echo one; echo two >&2; sleep 0.2; echo three; exit 7");
  ASSERT_EQ(lib().start(p.get()).outcome, kVqNativeProcessSuccess);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (;;) {
    auto r = read_one(p.get(), 10, 0);
    if (auto* line = std::get_if<Line>(&r)) {
      got.emplace_back(line->text, line->stream);
      continue;
    }
    EXPECT_EQ(std::get<std::uint64_t>(r), kVqCombinedEnded);
    break;
  }
  // Each stream's lines keep their order and their stream; how the two
  // streams interleave is the readers' race.
  std::vector<std::string> out, err;
  for (const auto& [text, stream] : got) (stream == 0 ? out : err).push_back(text);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(err, (std::vector<std::string>{"two"}));
  EXPECT_EQ(got.size(), 3u);
  // After the end, every further read is the end again, also at once.
  EXPECT_EQ(std::get<std::uint64_t>(read_one(p.get(), 0, 0)), kVqCombinedEnded);
  EXPECT_EQ(std::get<std::uint64_t>(read_one(p.get(), 0, kVqNoTimeoutNanos)), kVqCombinedEnded);
  const Result exit = lib().wait(p.get(), 10, 0);
  EXPECT_EQ(exit.outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(exit.value)), 7);
  // Once the code is recorded, a zero timeout still gives it.
  EXPECT_EQ(lib().wait(p.get(), 0, 0).value, exit.value);
  EXPECT_EQ(lib().close(p.get()).outcome, kVqNativeProcessSuccess);
}

TEST_F(Exports, CloseStopsTheDescendantMonitorAndASecondCloseIsHarmless) {
  namespace platform = velquist::platform;
  auto [tx, rx] = vorn_base::sync::channel<velquist::ObserverEvent>(64);
  std::optional<velquist::ObserverEmitter> observer(std::in_place, std::move(tx),
                                                    std::vector<std::uint8_t>{velquist::kObserverCategoryDescendants});
  const auto stop = observer->stop();
  const auto pumps = vorn_test::threads_named(platform::kDescendantPumpThreadName);
  const auto wakers = vorn_test::threads_named(platform::kDescendantStopThreadName);
  velquist::ProcessConfig c;
  c.command = std::vector<std::string>{"/bin/sh", "-c", "sleep 30 & wait"};
  c.capture = true;
  c.create_process_group = true;
  c.stdin_mode = velquist::StdioMode::Null;
  auto p = velquist::NativeProcess::new_with_options(
      std::move(c), std::make_shared<velquist::ProcessAttachments>(std::move(observer), nullptr), std::nullopt,
      std::nullopt);
  ASSERT_EQ(lib().start(p.get()).outcome, kVqNativeProcessSuccess);
  // The monitor's waker bears the monitor's name until it names itself.
  ASSERT_GT(vorn_test::new_thread_named(platform::kDescendantStopThreadName, wakers), 0);
  const pid_t pump = vorn_test::new_thread_named(platform::kDescendantPumpThreadName, pumps);
  ASSERT_GT(pump, 0);

  EXPECT_EQ(lib().close(p.get()).outcome, kVqNativeProcessSuccess);
  EXPECT_TRUE(stop->is_stopped());
  EXPECT_FALSE(vorn_test::thread_runs(pump));
  EXPECT_EQ(lib().close(p.get()).outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(lib().wait(p.get(), 10, 0).value)), -9);
}

TEST_F(Exports, ZeroTimeoutsNeverBlock) {
  auto p = shell("sleep 30");
  ASSERT_EQ(lib().start(p.get()).outcome, kVqNativeProcessSuccess);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::get<std::uint64_t>(read_one(p.get(), 0, 0)), kVqCombinedTimedOut);
  EXPECT_EQ(lib().wait(p.get(), 0, 0).outcome, kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A short timeout runs out; the process is unchanged and can be closed.
  EXPECT_EQ(lib().wait(p.get(), 0, 100'000'000).outcome, kTimeout);
  EXPECT_EQ(lib().close(p.get()).outcome, kVqNativeProcessSuccess);
  const Result exit = lib().wait(p.get(), 10, 0);
  EXPECT_EQ(exit.outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(exit.value)), -9);
  // A second close finds it exited and only finishes the capture.
  EXPECT_EQ(lib().close(p.get()).outcome, kVqNativeProcessSuccess);
}

TEST_F(Exports, WaitWithoutTimeoutSeesTheExit) {
  auto p = shell("sleep 0.3; exit 3");
  ASSERT_EQ(lib().start(p.get()).outcome, kVqNativeProcessSuccess);
  const Result exit = lib().wait(p.get(), 0, kVqNoTimeoutNanos);
  EXPECT_EQ(exit.outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(exit.value, 3u);
}

TEST_F(Exports, FourReadersGetEachLineExactlyOnce) {
  constexpr int kLines = 2000;
  auto p = shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done");
  ASSERT_EQ(lib().start(p.get()).outcome, kVqNativeProcessSuccess);
  std::mutex m;
  std::multiset<std::string> seen;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (;;) {
        auto r = read_one(p.get(), 30, 0);
        auto* line = std::get_if<Line>(&r);
        if (!line) return;
        std::lock_guard lock(m);
        seen.insert(line->text);
      }
    });
  }
  for (auto& t : readers) t.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen.count("line" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(lib().wait(p.get(), 10, 0).outcome, kVqNativeProcessSuccess);
}

TEST_F(Exports, TheDrainTimeoutBoundsTheCaptureOfAGrandchildThatHoldsThePipes) {
  // The child exits at once, but a grandchild that ignores SIGTERM keeps
  // its output open: the capture cannot finish and is cancelled after the
  // drain timeout.
  ::setenv("VELQUIST_KILL_DRAIN_TIMEOUT_MS", "300", 1);
  auto p = shell("(trap '' TERM; exec sleep 30) & echo $!; exit 0");
  ASSERT_EQ(lib().start(p.get()).outcome, kVqNativeProcessSuccess);
  auto first = read_one(p.get(), 10, 0);
  ASSERT_TRUE(std::holds_alternative<Line>(first));
  const pid_t grandchild = std::stoi(std::get<Line>(first).text);
  const auto start = std::chrono::steady_clock::now();
  const Result exit = lib().wait(p.get(), 10, 0);
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(exit.outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(exit.value, 0u);
  EXPECT_GE(spent, 250ms);
  EXPECT_LT(spent, 5s);
  const auto again = std::chrono::steady_clock::now();
  lib().capture(p.get());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  // The capture was cancelled, so the output has ended.
  EXPECT_EQ(std::get<std::uint64_t>(read_one(p.get(), 5, 0)), kVqCombinedEnded);
  ::unsetenv("VELQUIST_KILL_DRAIN_TIMEOUT_MS");
  ::kill(grandchild, SIGKILL);
}

}  // namespace
