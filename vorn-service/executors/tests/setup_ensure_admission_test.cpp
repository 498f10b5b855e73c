// The setup ensure executor begun before its submission is on record, with a
// real registry actor and the real engine behind a `docker` that notes each
// of its runs: it plans (its setup record is written) while the admission is
// open, runs no docker step until the admission answers, none at all for a
// refused submission, and its steps once admitted.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vorn_registry/registry.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_service/setup_executors.hpp"
#include "vorn_setup/acquire.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace ae = hosket_api::async_engine;
namespace executors = vorn_service::executors;
using namespace std::chrono_literals;

TEST(SetupEnsureAdmission, NoDockerStepRunsBeforeTheSubmissionIsOnRecord) {
  // The docker on PATH, found before the noting one is put in front of it.
  std::string docker;
  ASSERT_EQ(vorn_test::shell("command -v docker", &docker), 0) << "no docker on PATH";
  docker = vorn_test::trimmed(docker);
  vorn_test::TempDir dir;
  const auto bin = dir / "bin";
  const auto runs = dir / "docker-runs";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "docker");
    script << "#!/bin/sh\necho \"$*\" >> '" << runs.string() << "'\nexec '" << docker << "' \"$@\"\n";
  }
  std::filesystem::permissions(bin / "docker", std::filesystem::perms::owner_all);
  // The noting docker goes first on PATH for this test alone.
  const std::string path = std::getenv("PATH");
  struct RestorePath {
    const std::string& path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{path};
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

  const auto state = dir / "state";
  const auto ws = dir / "ws";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(ws);
  // A pinned image no registry holds: once admitted, its pull is the first
  // step, and it fails.
  const auto config = (dir / "setup.toml").string();
  std::ofstream(config) << "version = 1\n[app]\nimage = \"127.0.0.1:9/vorn-absent@sha256:" << std::string(64, 'e')
                        << "\"\ncommand = \"sleep 3600\"\n";

  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  auto reg = vorn_registry::Registry::create_writer(state / "registry.sqlite", "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21");
  ASSERT_TRUE(reg) << reg.error().display();
  auto ch = ae::channel<vorn_service::registry_actor::DbCommand>(vorn_service::registry_actor::kChannelCapacity);
  vorn_service::registry_api::RegistryActor registry(ch.first);
  auto serving = rt.spawn(vorn_service::registry_actor::registry_actor(
      std::move(*reg), std::move(ch.second), &vorn_service::registry_actor::system_wall_clock,
      registry.status_snapshot()));
  executors::DockerSetupEnsureExecutor executor(state, registry);
  const auto record = vorn_setup::SetupCache::under_state_dir(state).value().record_path(config);
  const executors::SetupPrepareRequest request{ws, config, executors::SetupPolicy::Refresh, 60s, 1 << 20};

  const auto run_with = [&](bool admit) {
    return rt.block_on([](executors::DockerSetupEnsureExecutor& ex, executors::SetupPrepareRequest r,
                          std::filesystem::path planned_record, std::filesystem::path noted,
                          bool yes) -> ae::Async<std::optional<executors::Outcome<executors::SetupEnsureExecution>>> {
      auto [tx, rx] = ae::oneshot_channel<bool>();
      auto channel = ae::channel<std::string>(64);
      auto draining = ae::spawn([](ae::Receiver<std::string> lines) -> ae::Async<void> {
        while (co_await lines.recv()) {
        }
      }(std::move(channel.second)));
      // The token and the log sender outlive the run that refers to them.
      ae::CancellationSource source;
      const ae::CancellationToken token = source.token();
      auto running = ae::spawn(ex.execute_once_admitted(std::move(r), token, channel.first, std::move(rx)));
      // The planning writes the setup record; no docker step may follow
      // while the admission is open.
      for (int i = 0; i < 2000 && !std::filesystem::exists(planned_record); ++i) co_await ae::sleep(5ms);
      EXPECT_TRUE(std::filesystem::exists(planned_record)) << "the ensure did not plan while waiting";
      co_await ae::sleep(200ms);
      EXPECT_FALSE(std::filesystem::exists(noted)) << "a docker step ran before the admission";
      EXPECT_FALSE(running.is_finished());
      (void)std::move(tx).send(yes);
      auto ran = co_await running.join();
      co_return ran ? std::move(*ran) : std::nullopt;
    }(executor, request, record, runs, admit));
  };

  // Refused: nothing at all, and no docker step ran.
  EXPECT_FALSE(run_with(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(runs));

  // Admitted: the steps run, starting with the pull that fails.
  std::filesystem::remove(record);
  auto admitted = run_with(true);
  ASSERT_TRUE(admitted);
  ASSERT_FALSE(*admitted);
  EXPECT_NE(admitted->error().find("image pull"), std::string::npos) << admitted->error();
  EXPECT_NE(vorn_test::read_file(runs).find("image pull -- 127.0.0.1:9/vorn-absent@sha256:"), std::string::npos);

  rt.block_on(registry.stop());
  (void)rt.block_on(serving.join());
}

}  // namespace
