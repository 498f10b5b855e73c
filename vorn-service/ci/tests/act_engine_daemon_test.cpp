// The daemon's start and the engines earlier daemons left: the test-only
// build of the program with the stand-in engine pins, run as a real daemon
// on a temp state directory, killed with SIGKILL and started again, beside
// the real Docker engine. And the program users run, which must carry none
// of the stand-in pins.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine_test_support.hpp"
#include "standin_daemon.hpp"
#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/state_dir.hpp"

extern char** environ;

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

// Whether the daemon of `state` answers within `limit`; it answers only once
// its start-up, recovery included, is over.
bool answers_within(const std::filesystem::path& state, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string status = std::string(VORN_STANDIN_BIN) + " daemon status --state-dir " + state.string() +
                             " >/dev/null 2>&1";
  while (std::chrono::steady_clock::now() < deadline) {
    if (vorn_test::shell(status) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The registry's writer, once a killed daemon has let it go. A child the
// daemon was starting when it was killed holds a copy of its descriptors
// until the owner's supervisor has killed it too, a moment after the daemon
// itself is gone.
vr::Result<vr::Registry> open_writer_after_kill(const std::filesystem::path& registry) {
  auto opened = vr::Registry::open_writer(registry);
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !opened && opened.error().kind == vr::ErrorKind::WriterAlreadyHeld && std::chrono::steady_clock::now() < until;
       opened = vr::Registry::open_writer(registry))
    std::this_thread::sleep_for(20ms);
  return opened;
}

class CiDaemonEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    VORN_REQUIRE_STANDIN_IMAGE();
  }
  void TearDown() override {
    // Whatever a failed check left of this test's engines.
    for (const auto& run : runs)
      vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.act.run-id=" + run +
                       " | xargs -r docker rm -f -v >/dev/null 2>&1");
  }
  std::filesystem::path registry_file() const { return state.path() / vorn_service::kRegistryFileName; }
  // The engines of this test on the Docker host.
  std::string left_over() {
    std::string out;
    for (const auto& run : runs) out += sh_out("docker ps -aq --filter label=com.brannoc.vorn.act.run-id=" + run);
    return out;
  }

  vorn_test::TempDir state;
  vorn_test::TempDir logs;
  std::vector<std::string> runs;
};

TEST_F(CiDaemonEngines, KilledDaemonsLeaveNothingTheNextStartKeeps) {
  const auto log = logs.path() / "daemon.log";
  // A first daemon makes the state directory and its registry, then dies.
  {
    Daemon first(state.path(), log);
    ASSERT_TRUE(answers_within(state.path(), 30s)) << read_file(log);
  }

  // Engines of a daemon killed at each step of a creation: after the ledger
  // learned of the engine, after Docker created it, and after its
  // registration; created exactly as engine creation creates them.
  std::string registry_id;
  {
    auto opened = open_writer_after_kill(registry_file());
    ASSERT_TRUE(opened) << opened.error().display();
    auto id = opened->registry_id();
    ASSERT_TRUE(id);
    registry_id = *id;
    ActorHarness h(std::move(*opened));
    const std::string host(pins().registry_host);
    for (unsigned step = 0; step < 3; ++step) {
      auto i = intent(step == 1 ? kDiskLimits : kMemoryLimits, 200 + step);
      runs.push_back(i.run_id);
      ASSERT_TRUE(h.send(reg::BeginEngine{i}));
      if (step == 0) continue;
      auto args = ae::create::create_arguments(i, registry_id, *ae::create::frozen_limits(i), host);
      ASSERT_TRUE(args) << args.error();
      auto created = h.run(ae::create::docker_control(vorn_engine::DockerEngine::docker(), *args));
      ASSERT_TRUE(created) << created.error();
      if (step == 1) continue;
      auto labels = *i.required_labels(registry_id);
      vr::ActEngineObservation o{i.engine_name(), ae::trimmed(*created), i.engine_image_digest, labels};
      ASSERT_TRUE(h.send(reg::RegisterEngine{i.run_id, o, i.created_at + 1}));
    }
  }
  EXPECT_NE(left_over(), "");

  // A daemon killed during its own start, then one that finishes it.
  {
    Daemon interrupted(state.path(), log);
    std::this_thread::sleep_for(300ms);
  }
  Daemon last(state.path(), log);
  ASSERT_TRUE(answers_within(state.path(), 150s)) << read_file(log);
  EXPECT_EQ(left_over(), "") << read_file(log);
  // The engine that never reached Docker may have had its create in flight:
  // its record keeps its name, marked for clean-up, while it is watched for.
  last.kill();

  auto opened = open_writer_after_kill(registry_file());
  ASSERT_TRUE(opened) << opened.error().display();
  ActorHarness h(std::move(*opened));
  for (const auto& run : runs) {
    auto r = h.record(run);
    ASSERT_TRUE(r) << run;
    EXPECT_EQ(r->state, run == runs[0] ? vr::ActEngineState::CleanupRequired : vr::ActEngineState::Terminal)
        << run << "\n" << read_file(log);
    EXPECT_EQ(r->outcome, vr::ActRunOutcome::Interrupted) << run;
  }
  // The only deferral is that one.
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("deferred") == std::string::npos) continue;
    EXPECT_EQ(line, "vorn Act startup cleanup deferred for " + runs[0] + ": " +
                        std::string(vorn_service::ci::act_runtime::kCreationInFlight));
  }
}

TEST(CiReleaseProgram, CarriesNoStandInPins) {
  const std::string program = read_file(VORN_BIN);
  ASSERT_GT(program.size(), 0u) << VORN_BIN;
  for (auto digest : {pins().manifest_digest, pins().config_digest}) {
    EXPECT_EQ(program.find(digest.substr(7)), std::string::npos) << digest;
  }
  EXPECT_EQ(program.find(pins().manifest), std::string::npos);
  // Its own pins are those checked when the build was configured, or none,
  // in which case it carries the refusal that says how to build with them.
#ifdef VORN_RELEASE_PINS_MANIFEST_DIGEST
  const std::string digest = VORN_RELEASE_PINS_MANIFEST_DIGEST;
  EXPECT_TRUE(ae::is_image_digest(digest)) << digest;
  EXPECT_NE(program.find(digest), std::string::npos) << digest;
#else
  EXPECT_NE(program.find(vorn_service::ci::pins::kNoEnginePins), std::string::npos);
#endif
}

}  // namespace
