#pragma once
// A test that talks to a real daemon: a build of the program (the test-only
// stand-in build unless another is named) serving a temporary state
// directory that keeps no spare engine, reached through the real daemon
// client on a runtime of the test's own, beside real git repositories in
// temporary folders. The daemon is asked to shut down after the test, and
// killed if it is still there.
//
//   class MyTest : public vorn_test::StandinDaemonTest {};
//   TEST_F(MyTest, X) { start(); ASSERT_TRUE(run(client.ping())); }

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <thread>

#include "git_workspace.hpp"
#include "hosket_api/async_engine.hpp"
#include "standin_daemon.hpp"
#include "vorn_service/client.hpp"
#include "vorn_test/support.hpp"

namespace vorn_test {

class StandinDaemonTest : public GitWorkspaceTest {
 protected:
  // `workers`: the worker threads of the client's runtime (the MCP server
  // builds one, the command line two).
  explicit StandinDaemonTest(std::size_t workers = 2) : workers_(workers) {}

  void SetUp() override {
    GitWorkspaceTest::SetUp();
    auto built = hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(workers_).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
    // No spare: a resumed runner would otherwise begin one on the real Docker
    // engine after a submission.
    spit(state.path() / "config.toml", "[engine]\nspares = 0\n");
  }
  void TearDown() override {
    if (daemon) (void)run(client.shutdown_and_wait(std::chrono::seconds(10)));
    daemon.reset();
  }

  // Starts `program` as the daemon of the state directory, its output
  // appended to log(), and waits until it answers.
  void start(const char* program = VORN_STANDIN_BIN) {
    using namespace std::chrono_literals;
    daemon.emplace(state.path(), log(), program);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(client.ping())) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon did not answer\n" << read_file(log());
  }
  std::filesystem::path log() const { return logs.path() / "daemon.log"; }

  template <class T>
  T run(hosket_api::async_engine::Async<T> op) {
    return rt->block_on(std::move(op));
  }

  TempDir state;
  TempDir logs;
  std::optional<hosket_api::async_engine::Runtime> rt;
  vorn_service::client::Client client{state.path()};
  std::optional<engine_test::Daemon> daemon;

 private:
  std::size_t workers_;
};

}  // namespace vorn_test
