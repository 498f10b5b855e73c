// A daemon killed while Docker still holds its engine's create: the Docker
// daemon finishes a create it has received even when its client is gone,
// so the container appears after the next daemon has started. The real
// daemon of the test-only build, the real registry file and the real Docker
// engine; only the daemon's `docker` hands its first create to a process of
// its own that runs it once the next daemon has started, while the client
// waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "standin_daemon_test.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/state_dir.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
namespace ci = vorn_service::ci;

class CreationKill : public StandinDaemonTest {
 protected:
  bool spares() const override { return false; }

  void install_docker() override {
    std::string real = sh_out("command -v docker");
    while (!real.empty() && (real.back() == '\n' || real.back() == ' ')) real.pop_back();
    ASSERT_FALSE(real.empty());
    handed = bin.path() / "create-handed";
    const std::string script =
        "#!/usr/bin/env bash\n"
        "export VORN_REAL_DOCKER=" + shell_quote(real) + "\n"
        "fake=" + shell_quote(fake_docker()) + "\n"
        "if [ \"${1:-}\" = create ] && mkdir " + shell_quote(handed.string()) + " 2>/dev/null; then\n"
        "  setsid bash -c 'for i in $(seq 1200); do [ -e " + (handed / "release").string() +
        " ] && break; sleep 0.1; done; exec \"$0\" \"$@\"' \"$fake\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
        "  echo $$ >" + shell_quote((handed / "client").string()) + "\n"
        "  exec sleep 120\n"
        "fi\n"
        "exec \"$fake\" \"$@\"\n";
    vorn_test::spit(bin.path() / "docker", script);
    std::filesystem::permissions(bin.path() / "docker", std::filesystem::perms::owner_all);
  }

  std::filesystem::path handed;

  // Submits a run and kills the daemon while Docker holds its engine's
  // create; its successor starts at once, as a supervisor restarts it.
  void kill_during_create() {
    const auto ws = repo();
    vorn_test::spit(ws / ".github" / "workflows" / "ci.yml",
                    "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo built\n");
    sh(ws, "git add -A && git commit -q -m ci");
    ci::client::SubmitOptions options;
    options.workspace = ws;
    auto submitted = run(ci::client::ci_submit(client, options));
    ASSERT_TRUE(submitted) << submitted.error().display();
    run_id = submitted->run;
    const auto client_pid = handed / "client";
    for (int i = 0; i < 1200 && !std::filesystem::exists(client_pid); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(std::filesystem::exists(client_pid)) << "no engine create was issued\n" << read_file(log());
    std::this_thread::sleep_for(100ms);
    daemon->kill();
    const std::string pid = read_file(client_pid);
    if (const int p = std::atoi(pid.c_str()); p > 0) ::kill(p, SIGKILL);
    start_daemon();
    ASSERT_TRUE(run(client.ping())) << read_file(log());
  }

  // Lets Docker finish the held create, then waits (at most `bound`) for
  // the container to appear and to be gone again.
  void release_and_watch(std::chrono::seconds bound) {
    vorn_test::spit(handed / "release", "");
    bool landed = false;
    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      const bool present = !engines().empty();
      landed = landed || present;
      if (landed && !present) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(landed) << "the delayed create never landed\n" << read_file(log());
    EXPECT_TRUE(gone) << engines() << "\n" << read_file(log());
    EXPECT_NE(read_file(log()).find(std::string(": ") + std::string(ci::act_runtime::kCreationInFlight)),
              std::string::npos)
        << read_file(log());
  }

  // The run's engine record, read once the daemon has closed it (the
  // removal's own checks and ledger write follow the container's going) or
  // a bound passed, and the daemon is gone.
  std::optional<vorn_registry::ActEngineRecord> ledger() {
    const auto file = state.path() / vorn_service::kRegistryFileName;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto reading = vorn_registry::Registry::open_read_only(file);
      if (reading) {
        auto record = reading->act_engine(run_id);
        if (record && *record && (*record)->state == vorn_registry::ActEngineState::Terminal) break;
      }
      std::this_thread::sleep_for(200ms);
    }
    stop_daemon();
    auto opened = vorn_registry::Registry::open_writer(state.path() / vorn_service::kRegistryFileName);
    if (!opened) return std::nullopt;
    ActorHarness h(std::move(*opened));
    return h.record(run_id);
  }

  std::string run_id;
};

TEST_F(CreationKill, ACreateThatLandsJustAfterTheRestartIsRetired) {
  kill_during_create();
  if (HasFatalFailure()) return;
  // The next daemon has started (and looked for the engine): now Docker
  // finishes the create.
  release_and_watch(90s);
}

// Nothing bounds when a held-up client sends its create: the record keeps
// the engine's name, across restarts, and the container is retired within
// seconds of appearing however late that is.
TEST_F(CreationKill, ACreateThatLandsLongAfterTheRestartIsRetiredTheMomentItAppears) {
  kill_during_create();
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(20s);
  // Another start in between: the watch goes on from the ledger.
  stop_daemon();
  ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
  start_daemon();
  ASSERT_TRUE(run(client.ping())) << read_file(log());
  std::this_thread::sleep_for(25s);
  release_and_watch(30s);
  const auto record = ledger();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, vorn_registry::ActEngineState::Terminal) << read_file(log());
  ASSERT_TRUE(record->removal);
  EXPECT_TRUE(record->removal->engine_id) << "the container that appeared was retired, not assumed absent";
}

}  // namespace
