// CI runs that execute, end to end: the test-only build of the program runs
// as a real daemon with the fake docker program first on its PATH, a real
// git repository is submitted through the real client, and the run goes
// onto a real engine of the stand-in image (its shadow runs the fake inner
// daemon and the fake act). The record, the log, the ledger and Docker are
// checked afterwards; nothing of the run may be left behind.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "standin_daemon_test.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/runtime.hpp"
#include "vorn_service/state_dir.hpp"

namespace vorn_service::ci {
namespace {

using namespace std::chrono_literals;
using engine_test::read_file;
namespace hae = hosket_api::async_engine;

constexpr std::string_view kWorkflow =
    "on: push\n"
    "jobs:\n"
    "  build:\n"
    "    runs-on: ubuntu-latest\n"
    "    steps:\n"
    "      - run: echo built-it\n";

class CiRunRoad : public engine_test::StandinDaemonTest {
 protected:
  // No spare: every run creates its own engine.
  bool spares() const override { return false; }
  void TearDown() override {
    stop_daemon();
    if (vorn_test::docker_answers()) {
      for (const auto& id : runs) {
        EXPECT_EQ(leftovers(id), "") << "engine or shadow of run " << id << " left behind";
        vorn_test::shell("docker rm -f -v vorn-act-" + id + " vorn-shadow-" + id + " >/dev/null 2>&1");
      }
    }
    StandinDaemonTest::TearDown();
  }

  // A repository whose workflow the fake act runs, with an uncommitted
  // change; `scenario` is the fake act's scenario file.
  std::filesystem::path workspace(const std::string& scenario, const std::string& name = "ws") {
    const auto ws = repo(name);
    vorn_test::spit(ws / ".github" / "workflows" / "ci.yml", kWorkflow);
    vorn_test::spit(ws / ".vorn-standin-act", scenario);
    sh(ws, "git add -A && git commit -q -m ci && echo dirty > extra.txt");
    return ws;
  }
  std::string submit(const std::filesystem::path& ws, std::optional<std::uint64_t> timeout = std::nullopt) {
    client::SubmitOptions options;
    options.workspace = ws;
    options.timeout_secs = timeout;
    auto submitted = run(client::ci_submit(client, options));
    EXPECT_TRUE(submitted) << submitted.error().display() << read_file(log());
    if (!submitted) return {};
    runs.push_back(submitted->run);
    return submitted->run;
  }
  // The run once it is done (or as it was when `limit` passed).
  wire::RunRecord wait_done(const std::string& id, std::chrono::seconds limit = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    wire::RunRecord last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto shown = run(client::ci_show(client, id, true));
      if (shown) last = shown->record;
      if (shown && last.state == wire::RunState::Done) return last;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "run " << id << " not done in time\n" << read_file(log());
    return last;
  }
  // Waits until the run's log holds a record with `text`.
  bool wait_note(const std::string& id, std::string_view text, std::chrono::seconds limit = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_texts(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Every record's text of the run's log.jsonl, one a line.
  std::string log_texts(const std::string& id) {
    std::istringstream in(read_file(state.path() / "ci" / "runs" / id / "log.jsonl"));
    std::string line, out;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("text")) out += j["text"].get<std::string>() + "\n";
    }
    return out;
  }
  static std::string leftovers(const std::string& id) {
    return engine_test::sh_out("docker ps -aq --filter name=^/vorn-act-" + id + "$ --filter name=^/vorn-shadow-" + id +
                               "$");
  }
  // The engine ledger's record of the run, read once the daemon is gone.
  std::optional<vorn_registry::ActEngineRecord> ledger(const std::string& id) {
    if (daemon) (void)run(client.shutdown_and_wait(30s));
    daemon.reset();
    auto opened = vorn_registry::Registry::open_writer(state.path() / vorn_service::kRegistryFileName);
    if (!opened) return std::nullopt;
    engine_test::ActorHarness h(std::move(*opened));
    return h.record(id);
  }

  std::vector<std::string> runs;
};

TEST_F(CiRunRoad, APassingRunConcludesSuccessAndLeavesNothing) {
  const std::string id = submit(workspace("exit=0\n"));
  ASSERT_FALSE(id.empty());
  const auto r = wait_done(id);
  EXPECT_EQ(r.conclusion, wire::Conclusion::Success) << r.reason.value_or("") << "\n" << log_texts(id);
  EXPECT_EQ(r.reason, std::nullopt);
  EXPECT_EQ(r.act_exit_code, 0);
  EXPECT_EQ(r.cleanup, "removed");
  ASSERT_TRUE(r.engine_id);
  EXPECT_EQ(r.engine_id->size(), 64u);
  EXPECT_GT(r.log_records, 0u);

  const std::string texts = log_texts(id);
  ASSERT_TRUE(r.dirty && r.commit);
  const std::string banner = "run " + id + " sha " + r.sha + " +dirty:" + r.dirty->substr(0, 12) +
                             " (checked out as commit " + r.commit->substr(0, 12) +
                             ") workflow .github/workflows/ci.yml trigger push mode minimal actor " + r.actor + "\n";
  EXPECT_NE(texts.find(banner), std::string::npos) << texts;
  // The phases in their order, each with its duration.
  std::size_t at = 0;
  for (std::string_view phase : {"creating isolated engine\n", "engine created in ", "preparing engine: act, runner image\n",
                                 "preparing run: tool cache, frozen source\n", "engine prepared in ",
                                 "running act on the isolated engine\n", "built-it", "act finished in ",
                                 "engine storage peaked at ", "tool cache saved in ", "removing isolated engine\n",
                                 "engine removed in "}) {
    const auto found = texts.find(phase, at);
    ASSERT_NE(found, std::string::npos) << phase << " after offset " << at << "\n" << texts;
    at = found;
  }
  EXPECT_EQ(leftovers(id), "");

  const auto stored = wire::run_record_from_text(read_file(state.path() / "ci" / "runs" / id / "run.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, wire::RunState::Done);
  EXPECT_EQ(stored->conclusion, wire::Conclusion::Success);
  const auto engine = ledger(id);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->state, vorn_registry::ActEngineState::Terminal);
  EXPECT_EQ(engine->outcome, vorn_registry::ActRunOutcome::Passed);
}

// Programs that the workspace's repository or its submodule names in its
// configuration run neither for the plan (`vorn ci plan`, the real
// program) nor for a run's snapshot and source, though plain git runs them.
TEST_F(CiRunRoad, ProgramsThatARepositoryOrItsSubmoduleNamesNeverRun) {
  const auto ws = workspace("exit=0\n");
  const auto spied = tmp_.path() / "spied";
  submodule_with_every_program(ws, spied);
  sh(ws, "git status --porcelain >/dev/null 2>&1 || true");
  ASSERT_NE(vorn_test::slurp(spied).find("clean"), std::string::npos) << "the set-up makes git run them";
  ASSERT_TRUE(std::filesystem::remove(spied));
  sh(ws, "find . -path ./.git -prune -o -type f -exec touch -d @1800000001 {} +");
  // A change inside the submodule still makes the workspace dirty.
  vorn_test::spit(ws / "sub" / "new.txt", "new\n");

  std::string out;
  EXPECT_EQ(vorn_test::shell(std::string("'") + VORN_BIN + "' ci plan --workspace " + vorn_test::quoted(ws) + " 2>&1", &out), 0)
      << out;
  EXPECT_NE(out.find(" +dirty"), std::string::npos) << out;
  const std::string id = submit(ws);
  ASSERT_FALSE(id.empty());
  const auto r = wait_done(id);
  EXPECT_EQ(r.conclusion, wire::Conclusion::Success) << r.reason.value_or("") << "\n" << log_texts(id);
  EXPECT_FALSE(std::filesystem::exists(spied)) << vorn_test::slurp(spied);
}

// A workspace file too large for the engine's storage fails the run with a
// reason that names the file and the cause, before it is sent.
TEST_F(CiRunRoad, AFileTooLargeForTheEngineIsNamed) {
  const auto ws = workspace("exit=0\n");
  sh(ws, "head -c 1140850688 /dev/zero > big.bin");  // 1.1 GiB, beyond the engine's 1 GiB
  const std::string id = submit(ws);
  ASSERT_FALSE(id.empty());
  const auto r = wait_done(id);
  EXPECT_EQ(r.conclusion, wire::Conclusion::Error) << log_texts(id);
  const std::string reason = r.reason.value_or("");
  EXPECT_EQ(reason.rfind("src copy: the files (", 0), 0u) << reason;
  EXPECT_NE(reason.find(") do not fit the engine's storage ("), std::string::npos) << reason;
  EXPECT_NE(reason.find(" free): the space runs out at big.bin (1.1 GiB)"), std::string::npos) << reason;
  EXPECT_EQ(r.cleanup, "removed");
}

TEST_F(CiRunRoad, ActExitingTwoFailsTheRun) {
  const std::string id = submit(workspace("exit=2\n"));
  ASSERT_FALSE(id.empty());
  const auto r = wait_done(id);
  EXPECT_EQ(r.conclusion, wire::Conclusion::Failure) << r.reason.value_or("") << "\n" << log_texts(id);
  EXPECT_EQ(r.act_exit_code, 2);
  EXPECT_EQ(r.cleanup, "removed");
  const auto engine = ledger(id);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->state, vorn_registry::ActEngineState::Terminal);
  EXPECT_EQ(engine->outcome, vorn_registry::ActRunOutcome::Failed);
}

TEST_F(CiRunRoad, CancelDuringTheRunStopsActAndRemovesTheEngine) {
  const std::string id = submit(workspace("stall=1\n"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_note(id, "running act on the isolated engine")) << log_texts(id) << read_file(log());
  auto cancelled = run(client::ci_cancel(client, id));
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_TRUE(cancelled->cancelled);
  const auto r = wait_done(id);
  EXPECT_EQ(r.conclusion, wire::Conclusion::Cancelled) << r.reason.value_or("") << "\n" << log_texts(id);
  EXPECT_EQ(r.cleanup, "removed");
  EXPECT_EQ(r.act_exit_code, std::nullopt);
  EXPECT_EQ(leftovers(id), "");
  const auto engine = ledger(id);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->outcome, vorn_registry::ActRunOutcome::Cancelled);
}

TEST_F(CiRunRoad, RunsPastTheirTimeLimitTimeOut) {
  // A limit of 0 ends the run at once, before any engine is made.
  const std::string at_once = submit(workspace("exit=0\n"), 0);
  ASSERT_FALSE(at_once.empty());
  const auto quick = wait_done(at_once);
  EXPECT_EQ(quick.conclusion, wire::Conclusion::TimedOut);
  EXPECT_EQ(quick.reason, "the run exceeded its timeout");
  EXPECT_EQ(quick.engine_id, std::nullopt);

  // A stalled act is stopped by the deadline and its engine removed.
  const std::string id = submit(workspace("stall=1\n", "stalled"), 90);
  ASSERT_FALSE(id.empty());
  const auto r = wait_done(id);
  EXPECT_EQ(r.conclusion, wire::Conclusion::TimedOut) << r.reason.value_or("") << "\n" << log_texts(id);
  EXPECT_EQ(r.reason, "the run exceeded its timeout");
  EXPECT_EQ(r.cleanup, "removed");
  EXPECT_NE(log_texts(id).find("running act on the isolated engine"), std::string::npos) << log_texts(id);
  EXPECT_EQ(leftovers(id), "");
}

// A stop with runs in flight: each run is stopped, recorded interrupted as
// the next start would record it, and its engine (and the engine's shadow)
// is gone by the time the daemon is; the ledger says interrupted.
TEST_F(CiRunRoad, AStopWithRunsInFlightRetiresTheirEnginesAndRecordsThemInterrupted) {
  using A = wire::RunnerAction;
  ASSERT_TRUE(run(client::ci_runners(client, A{A::SetLimit{4}})));
  std::vector<std::string> ids;
  for (int n = 0; n < 4; ++n) {
    const std::string id = submit(workspace("stall=1\n", "flight" + std::to_string(n)));
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
  }
  for (const auto& id : ids)
    ASSERT_TRUE(wait_note(id, "running act on the isolated engine")) << log_texts(id) << read_file(log());
  ASSERT_TRUE(run(client.shutdown_and_wait(60s))) << read_file(log());
  daemon.reset();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(leftovers(id), "") << read_file(log());
    const auto stored = wire::run_record_from_text(read_file(state.path() / "ci" / "runs" / id / "run.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, wire::RunState::Done);
    EXPECT_EQ(stored->conclusion, wire::Conclusion::Error);
    EXPECT_EQ(stored->reason, std::string(runtime::kInterruptedReason));
    EXPECT_EQ(stored->cleanup, "removed") << log_texts(id);
    const auto engine = ledger(id);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->state, vorn_registry::ActEngineState::Terminal);
    EXPECT_EQ(engine->outcome, vorn_registry::ActRunOutcome::Interrupted);
  }
}

}  // namespace
}  // namespace vorn_service::ci
