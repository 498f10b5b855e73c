// The spare engine through a real daemon: the test-only build of the program
// with the fake docker program first on its PATH, so engines start as
// shadows on the real Docker engine, real git repositories submitted through
// the real client, and the daemon's own registry file. A spare made while
// the runner is idle serves the next run without being prepared again; one
// made for another engine is retired and the run gets its own; the shutdown
// retires the last one, and nothing is left in Docker.
#include <gtest/gtest.h>

#include <thread>

#include "standin_daemon_test.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/client.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
namespace ci = vorn_service::ci;
namespace reply = vorn_service::ci::reply;
using A = ci::wire::RunnerAction;

class SpareDaemon : public StandinDaemonTest {
 protected:
  bool spares() const override { return true; }

  // Submits the workspace and waits for the run to end; its log's notes.
  std::vector<std::string> run_to_the_end(const std::filesystem::path& ws) {
    ci::client::SubmitOptions options;
    options.workspace = ws;
    auto submitted = run(ci::client::ci_submit(client, options));
    EXPECT_TRUE(submitted) << submitted.error().display();
    if (!submitted) return {};
    for (int i = 0; i < 1200; ++i) {
      auto shown = run(ci::client::ci_show(client, submitted->run, false));
      if (shown && shown->record.state == ci::wire::RunState::Done) break;
      std::this_thread::sleep_for(100ms);
    }
    auto shown = run(ci::client::ci_show(client, submitted->run, false));
    EXPECT_TRUE(shown && shown->record.state == ci::wire::RunState::Done) << read_file(log());
    if (shown) {
      EXPECT_EQ(shown->record.conclusion, ci::wire::Conclusion::Success) << shown->record.reason.value_or("");
    }
    std::vector<std::string> notes;
    auto logs = run(ci::client::ci_logs(client, submitted->run, std::nullopt, std::nullopt, 0, 5000, 262144));
    EXPECT_TRUE(logs);
    if (logs) {
      for (const auto& r : logs->records)
        if (r.stream == "vorn") notes.push_back(r.text);
    }
    return notes;
  }
  // Waits until the runner report shows a ready spare; its engine's name.
  std::string ready_spare() {
    for (int i = 0; i < 1200; ++i) {
      auto listed = run(ci::client::ci_runners(client, A{A::List{}}));
      if (listed && listed->runners.spare && listed->runners.spare->state == reply::SpareState::Ready) {
        EXPECT_TRUE(listed->runners.spare->storage_used);
        return listed->runners.spare->engine;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no spare became ready\n" << read_file(log());
    return {};
  }
  bool gone(const std::string& engine) {
    for (int i = 0; i < 600; ++i) {
      if (engines().find(engine) == std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // A workspace with one workflow, and one runner: while a run holds it no
  // spare is prepared, so the first run makes its own engine. No spare
  // before the first submission; after the run, the idle runner prepares
  // one, whose engine's name this gives. Each test starts from here, so each
  // stays well inside the harness's bound on a loaded machine: every run
  // and every preparation is a whole engine.
  void first_run(std::filesystem::path& ws, std::string& spare) {
    ws = repo();
    vorn_test::spit(ws / ".github" / "workflows" / "ci.yml",
                    "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo built\n");
    sh(ws, "git add -A && git commit -q -m ci");
    auto before = run(ci::client::ci_runners(client, A{A::SetLimit{1}}));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->runners.spare, std::nullopt);
    const auto first = run_to_the_end(ws);
    EXPECT_TRUE(has_prefix(first, "creating isolated engine")) << testing::PrintToString(first);
    EXPECT_FALSE(has_prefix(first, "claiming prepared spare engine")) << testing::PrintToString(first);
    spare = ready_spare();
    ASSERT_FALSE(spare.empty());
  }
  static bool has_prefix(const std::vector<std::string>& notes, std::string_view prefix) {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  }
};

TEST_F(SpareDaemon, ASpareServesTheNextMatchingRunAndTheShutdownRetiresTheLast) {
  std::filesystem::path ws;
  std::string spare;
  first_run(ws, spare);
  if (HasFatalFailure()) return;

  // The next run takes it over and does not prepare it again.
  const auto second = run_to_the_end(ws);
  auto claimed = std::find(second.begin(), second.end(), "claiming prepared spare engine " + spare);
  ASSERT_NE(claimed, second.end()) << testing::PrintToString(second);
  ASSERT_LT(claimed + 2, second.end());
  EXPECT_TRUE(claimed[1].starts_with("spare engine claimed in ")) << claimed[1];
  EXPECT_EQ(claimed[2], "preparing run: tool cache, frozen source");
  EXPECT_FALSE(has_prefix(second, "preparing engine: act, runner image"));
  EXPECT_FALSE(has_prefix(second, "creating isolated engine"));
  EXPECT_TRUE(gone(spare));

  // The shutdown retires the spare the idle runner made since.
  const std::string last = ready_spare();
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last, spare);
  ASSERT_TRUE(run(client.shutdown_and_wait(60s)));
  daemon.reset();
  EXPECT_EQ(engines(), "");
  EXPECT_EQ(sh_out("docker ps -aq --filter label=" + kTestLabel), "");  // no shadow either
}

// A SIGTERM, as a service manager stops the daemon, is the same orderly
// shutdown as a stop request: the ready spare is retired, the daemon says
// "daemon stopped" and exits 0, and the next daemon opens the same registry.
TEST_F(SpareDaemon, ASigtermRetiresTheSpareAsAStopDoes) {
  std::filesystem::path ws;
  std::string spare;
  first_run(ws, spare);
  if (HasFatalFailure()) return;
  const auto ended = daemon->terminate(120s);
  ASSERT_TRUE(ended) << "still running after SIGTERM\n" << read_file(log());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << "\n" << read_file(log());
  daemon.reset();
  EXPECT_NE(read_file(log()).find("daemon stopped\n"), std::string::npos) << read_file(log());
  EXPECT_EQ(engines(), "") << read_file(log());
  EXPECT_EQ(sh_out("docker ps -aq --filter label=" + kTestLabel), "");  // no shadow either
  start_daemon();
  auto status = run(client.status());
  ASSERT_TRUE(status) << read_file(log());
  EXPECT_EQ(status->registry_id, registry_id);
}

TEST_F(SpareDaemon, ASpareMadeForOtherEngineSettingsIsRetiredAndTheRunGetsItsOwn) {
  std::filesystem::path ws;
  std::string spare;
  first_run(ws, spare);
  if (HasFatalFailure()) return;

  // A spare made before the engine settings changed does not fit: it is
  // retired and the run gets an engine of its own.
  vorn_test::spit(state.path() / "config.toml", engine_config(true, "pids = 2048\n"));
  const auto second = run_to_the_end(ws);
  EXPECT_FALSE(has_prefix(second, "claiming prepared spare engine")) << testing::PrintToString(second);
  EXPECT_TRUE(has_prefix(second, "creating isolated engine")) << testing::PrintToString(second);
  EXPECT_TRUE(gone(spare));
}

// Planning takes the spare before it reads the run's secrets: when reading
// them fails afterwards, the run ends with that text and the spare it took
// is retired at once rather than left up, unused.
TEST_F(SpareDaemon, ASpareTakenByARunWhosePlanningFailsIsRetired) {
  std::filesystem::path ws;
  std::string spare;
  first_run(ws, spare);
  if (HasFatalFailure()) return;

  const auto secrets = state.path() / "secrets";
  std::filesystem::create_directories(secrets);
  std::filesystem::permissions(secrets, std::filesystem::perms::owner_all);
  vorn_test::spit(secrets / "github_token", "ghp_unreadable\n");
  std::filesystem::permissions(secrets / "github_token", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read);
  ci::client::SubmitOptions options;
  options.workspace = ws;
  options.secrets = {"github_token"};
  auto submitted = run(ci::client::ci_submit(client, options));
  ASSERT_TRUE(submitted) << submitted.error().display();
  std::optional<ci::wire::RunRecord> done;
  for (int i = 0; i < 1200 && !done; ++i) {
    auto shown = run(ci::client::ci_show(client, submitted->run, false));
    if (shown && shown->record.state == ci::wire::RunState::Done) done = shown->record;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(done) << read_file(log());
  EXPECT_EQ(done->conclusion, ci::wire::Conclusion::Error);
  EXPECT_EQ(done->reason, std::optional<std::string>(
                              "secret github_token must not be group- or world-accessible (chmod 600)"));
  EXPECT_TRUE(gone(spare)) << engines();
}

}  // namespace
