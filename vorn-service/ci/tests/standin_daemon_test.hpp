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

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "git_workspace.hpp"
#include "standin_daemon.hpp"
#include "vorn_service/client.hpp"

namespace engine_test {

// A small memory-backed engine, whatever the host.
inline constexpr std::string_view kSmallEngine = "[engine]\nmemory_gib = 2\nstorage = \"memory\"\nstorage_gib = 1\n";

// The daemon's config.toml: the small engine, whether a spare is kept, and
// `more` of the [engine] table.
inline std::string engine_config(bool spares, std::string_view more = "") {
  std::string config(kSmallEngine);
  config += spares ? "spares = 1\n" : "spares = 0\n";
  config += more;
  return config;
}

class StandinDaemonTest : public vorn_test::GitWorkspaceTest {
 protected:
  // Whether the daemon keeps a spare engine: with one, whether a run takes
  // it or makes its own engine depends on how fast the spare was ready, so
  // each fixture says which road its runs go.
  virtual bool spares() const = 0;
  // Puts the daemon's `docker` into `bin`: the fake one, by default.
  virtual void install_docker() {
    std::filesystem::create_symlink(std::filesystem::path(VORN_CI_STANDIN_TOOLS) / "fake-docker", bin.path() / "docker");
  }

  void SetUp() override {
    GitWorkspaceTest::SetUp();
    VORN_REQUIRE_DOCKER();
    VORN_REQUIRE_STANDIN_IMAGE();
    // The daemon's `docker` is the fake one; its shadows carry the label
    // that the clean-up looks for.
    install_docker();
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    ::setenv("VORN_FAKE_DOCKER_LABEL", kTestLabel.c_str(), 1);
    vorn_test::spit(state.path() / "config.toml", engine_config(spares()));
    auto built = hae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
    start_daemon();
    auto status = run(client.status());
    ASSERT_TRUE(status) << "the daemon did not answer\n" << read_file(log());
    registry_id = status->registry_id;
    cache_use.owner(registry_id);
  }
  void TearDown() override {
    stop_daemon();
    if (vorn_test::docker_answers()) {
      if (!registry_id.empty()) {
        EXPECT_EQ(engines(), "") << "engines left behind\n" << read_file(log());
        // Through the fake docker, which removes an engine's shadow first.
        vorn_test::shell(fmt::format("docker ps -aq --filter label={} | xargs -r {} rm -f -v >/dev/null 2>&1",
                                     registry_label(), fake_docker()));
      }
      remove_test_objects();
    }
    cache_use.release();
  }
  // Starts the daemon and waits until it answers (at most 60 s).
  void start_daemon() {
    daemon.emplace(state.path(), log());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !run(client.ping()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string registry_label() const { return fmt::format("{}={}", vorn_core::kLabelRegistry, registry_id); }
  // The daemon's engines on the Docker host, by name.
  std::string engines() const {
    return sh_out(fmt::format("docker ps -a --format '{{{{.Names}}}}' --filter label={}", registry_label()));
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
  // The registry id of the daemon, which labels what it makes in Docker.
  std::string registry_id;
  MachineCacheUse cache_use;
};

}  // namespace engine_test
