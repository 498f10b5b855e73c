#pragma once
// A real daemon of the test-only build on a temporary state directory, with
// the fake docker program first on its PATH, so the engines of its runs start
// as shadows on the real Docker engine; real git repositories are submitted
// to it through the real client. Whatever the test labelled is removed after.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine_test_support.hpp"
#include "git_workspace.hpp"
#include "standin_daemon.hpp"
#include "vorn_service/client.hpp"

namespace engine_test {

// A small memory-backed engine, whatever the host.
inline constexpr std::string_view kSmallEngine = "[engine]\nmemory_gib = 2\nstorage = \"memory\"\nstorage_gib = 1\n";

class StandinDaemonTest : public vorn_test::GitWorkspaceTest {
 protected:
  void SetUp() override {
    GitWorkspaceTest::SetUp();
    VORN_REQUIRE_DOCKER();
    VORN_REQUIRE_STANDIN_IMAGE();
    // The daemon's `docker` is the fake one; its shadows carry the label
    // that the clean-up looks for.
    std::filesystem::create_symlink(std::filesystem::path(VORN_CI_STANDIN_TOOLS) / "fake-docker", bin.path() / "docker");
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    ::setenv("VORN_FAKE_DOCKER_LABEL", kTestLabel.c_str(), 1);
    vorn_test::spit(state.path() / "config.toml", kSmallEngine);
    auto built = hae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
    daemon.emplace(state.path(), log());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(client.ping())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the daemon did not answer\n" << read_file(log());
  }
  void TearDown() override {
    stop_daemon();
    if (vorn_test::docker_answers()) remove_test_objects();
  }
  // Shuts the daemon down (a spare may take it up to 20 s to retire) and
  // gives the PATH back; a second call does nothing.
  void stop_daemon() {
    if (daemon) (void)run(client.shutdown_and_wait(std::chrono::seconds(60)));
    daemon.reset();
    ::setenv("PATH", saved_path.c_str(), 1);
  }
  std::filesystem::path log() const { return logs.path() / "daemon.log"; }
  template <class T>
  T run(hae::Async<T> op) {
    return rt->block_on(std::move(op));
  }

  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  vorn_test::TempDir bin;
  vorn_test::TempDir state;
  vorn_test::TempDir logs;
  std::optional<hae::Runtime> rt;
  vorn_service::client::Client client{state.path()};
  std::optional<Daemon> daemon;
};

}  // namespace engine_test
