// The process runner's runtime at the end of a program, seen from outside: a
// real child process (this test executable, run again) starts a session,
// ends, and must exit at once with every runtime worker joined, whether its
// main ends the runtime itself or leaves that to the exit handler.
#include "velquist/process_runtime.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runner_test_support.hpp"
#include "velquist/async_process.hpp"

extern char** environ;

namespace velquist {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kModeVariable = "VELQUIST_TEST_RUNTIME_EXIT";

// Child exit codes, each naming what went wrong.
enum ChildStatus : int {
  kChildOk = 0,
  kSessionFailed = 10,
  kWorkersLeft = 11,
  kStartedAfterShutdown = 12,
  kSpawnedAfterShutdown = 13,
};

int live_workers() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == process_runtime::kWorkerThreadName) ++n;
  }
  return n;
}

// Whether every worker thread is gone. A joined thread is still listed in
// /proc/self/task for a moment: the join returns once the kernel has cleared
// the thread's id, before it has released the task. So the listing is given
// that moment; a worker that was never joined stays listed for good.
bool workers_gone() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (live_workers() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class T>
T on_caller(asio::awaitable<T> body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(30s);
  if (fut.wait_for(0s) != std::future_status::ready) std::_Exit(kSessionFailed);
  return fut.get();
}

pid_t g_grandchild = 0;

// A session whose child is killed when the session is let go, but whose
// grandchild keeps the output pipe open: the runtime is left with a pump
// that never sees end of file, which a shutdown must not wait for.
std::expected<void, ProcessError> run_a_session() {
  return on_caller([]() -> asio::awaitable<std::expected<void, ProcessError>> {
    AsyncProcessBuilder b("/bin/sh");
    b.args({"-c", "sleep 30 & echo $!; exec sleep 30"});
    SessionOptions o;
    o.kill_on_release = true;
    AsyncProcessSession session = std::move(b).session(o);
    auto started = co_await session.start();
    if (!started) co_return std::unexpected(started.error());
    auto parts = std::move(session).into_parts();
    if (!parts) co_return std::unexpected(parts.error());
    std::optional<AsyncProcessSessionEvent> first = co_await parts->second.recv();
    if (first && first->kind == AsyncProcessSessionEvent::Kind::Chunk) g_grandchild = std::atoi(first->bytes.c_str());
    co_return std::expected<void, ProcessError>{};
  }());
}

// Whether a session started after the shutdown ran its program anyway: the
// program would leave the marker within the second looked at.
bool spawned_after_shutdown() {
  char tmpl[] = "/tmp/velquist-after-shutdown-XXXXXX";
  if (!::mkdtemp(tmpl)) return true;
  const std::filesystem::path marker = std::filesystem::path(tmpl) / "ran";
  auto r = on_caller([](std::string path) -> asio::awaitable<std::expected<void, ProcessError>> {
    AsyncProcessBuilder b("/bin/sh");
    b.args({"-c", "touch '" + path + "'"});
    AsyncProcessSession session = std::move(b).session(SessionOptions{});
    co_return co_await session.start();
  }(marker.string()));
  bool ran = r.has_value();
  for (int i = 0; i < 100 && !ran; ++i) {
    ran = std::filesystem::exists(marker);
    std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove_all(tmpl);
  return ran;
}

// Registered before the runtime exists, so it runs after the runtime's own
// exit handler.
void check_at_exit() {
  if (g_grandchild > 0) ::kill(g_grandchild, SIGKILL);
  if (!workers_gone()) std::_Exit(kWorkersLeft);
}

int child_main(const std::string& mode) {
  std::atexit(check_at_exit);
  if (!run_a_session()) return kSessionFailed;
  if (mode == "fallback") return kChildOk;  // the exit handler ends the runtime
  process_runtime::shutdown();
  if (!workers_gone()) return kWorkersLeft;
  auto again = run_a_session();
  if (again || again.error().kind != ProcessErrorKind::Spawn || !again.error().io ||
      again.error().io->text() != process_runtime::kShutDownText)
    return kStartedAfterShutdown;
  if (spawned_after_shutdown()) return kSpawnedAfterShutdown;
  return kChildOk;
}

// Run again with the mode set, this executable is the child program: it
// never reaches the tests, and exit() ends it as a return from main would.
[[maybe_unused]] const bool kRanAsChild = [] {
  const char* mode = std::getenv(kModeVariable);
  if (!mode) return false;
  std::exit(child_main(mode));
}();

TEST(ProcessRuntime, AProgramExitsPromptlyWithItsWorkersJoined) {
  for (const std::string mode : {"fallback", "explicit"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kModeVariable) + "=" + mode);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ASSERT_TRUE(runner_test::exits_within(pid, 30s)) << "the program did not exit";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kChildOk);
  }
}

}  // namespace
}  // namespace velquist
