// Drives a child through the exported C entry points of the shared library,
// loaded at run time as outside native code would load it.

#include <dlfcn.h>
#include <time.h>

#include <gtest/gtest.h>

#include "velquist/c_abi.hpp"
#include "velquist/native_process.hpp"

namespace {

using StartFn = VqNativeProcessResult (*)(velquist::NativeProcess*);
using WaitFn = bool (*)(velquist::NativeProcess*, std::int64_t, std::uint32_t);

struct Library {
  void* handle = nullptr;
  StartFn start = nullptr;
  StartFn kill = nullptr;
  WaitFn wait = nullptr;
  Library() {
    handle = ::dlopen(VELQUIST_CABI_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    start = reinterpret_cast<StartFn>(::dlsym(handle, "vq_native_process_start_public"));
    kill = reinterpret_cast<StartFn>(::dlsym(handle, "vq_native_process_kill_public"));
    wait = reinterpret_cast<WaitFn>(
        ::dlsym(handle, "vq_native_process_wait_for_capture_completion_with_deadline_public"));
  }
  ~Library() {
    if (handle) ::dlclose(handle);
  }
};

std::unique_ptr<velquist::NativeProcess> process(std::vector<std::string> argv) {
  velquist::ProcessConfig c;
  c.command = std::move(argv);
  c.capture = true;
  c.create_process_group = true;
  c.stdin_mode = velquist::StdioMode::Null;
  return velquist::NativeProcess::new_with_options(std::move(c), nullptr, std::nullopt, std::nullopt);
}

// A deadline some seconds from now on the monotonic clock, as C callers take it.
std::pair<std::int64_t, std::uint32_t> in_seconds(int s) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return {now.tv_sec + s, static_cast<std::uint32_t>(now.tv_nsec)};
}

}  // namespace

TEST(CAbi, StartKillAndWaitThroughTheExports) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << ::dlerror();
  ASSERT_NE(lib.start, nullptr);
  ASSERT_NE(lib.kill, nullptr);
  ASSERT_NE(lib.wait, nullptr);

  auto p = process({"/bin/sleep", "30"});
  auto never = lib.kill(p.get());
  EXPECT_EQ(never.outcome, 1u);  // NotRunning

  auto started = lib.start(p.get());
  EXPECT_EQ(started.outcome, kVqNativeProcessSuccess);
  EXPECT_EQ(lib.start(p.get()).outcome, 0u);  // AlreadyStarted
  auto killed = lib.kill(p.get());
  EXPECT_EQ(killed.outcome, kVqNativeProcessSuccess);
  auto [secs, nanos] = in_seconds(10);
  EXPECT_TRUE(lib.wait(p.get(), secs, nanos));
  auto code = p->poll();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, -9);
}

TEST(CAbi, SpawnFailureCarriesTheSystemError) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << ::dlerror();
  auto p = process({"/no/such/program"});
  auto r = lib.start(p.get());
  EXPECT_EQ(r.outcome, 4u);  // Spawn
  EXPECT_EQ(r.value, 2u);    // ENOENT
  EXPECT_EQ(lib.start(nullptr).outcome, 1u);
  EXPECT_FALSE(lib.wait(nullptr, 0, 0));
}

TEST(CAbi, WaitHonoursAPastDeadline) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << ::dlerror();
  auto p = process({"/bin/sleep", "30"});
  ASSERT_EQ(lib.start(p.get()).outcome, kVqNativeProcessSuccess);
  // The child still holds its pipes: capture cannot complete by a past deadline.
  EXPECT_FALSE(lib.wait(p.get(), 0, 0));
  EXPECT_EQ(lib.kill(p.get()).outcome, kVqNativeProcessSuccess);
}
