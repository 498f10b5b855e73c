// The ten CI tools end to end: the test-only `ci-tool` driver calls the
// dispatcher with a ClientCi for --state-dir, against the test-only build of
// the program serving a temporary state directory. Stored runs are seeded
// into its run store before it starts; submitted runs come from real git
// repositories. Runs that execute go onto the stand-in engine (fake docker,
// stand-in engine image, fake act) and need the Docker engine.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ci_tools_fixture.hpp"
#include "sample_record.hpp"
#include "standin_daemon_test.hpp"
#include "vorn_service/ci/log_record.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"
#include "vorn_service/ci/run_store.hpp"

namespace vorn_service::ci::mcp {
namespace {

using ci_tools_test::CiToolsDaemon;
using ci_tools_test::ToolRun;
using nlohmann::json;

constexpr std::string_view kFailedRun = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view kOtherRun = "00000000-0000-4000-8000-000000000002";
constexpr int kLogRecords = 60;

std::string shown(const ToolRun& r) { return fmt::format("status {}: {}", r.status, r.out); }

// A finished run of two jobs in the stored runs: `build` succeeded, `test`
// failed in its step "Run tests"; every log record belongs to one of them.
wire::RunRecord failed_run() {
  auto r = test_records::sample_record();
  r.id = kFailedRun;
  r.state = wire::RunState::Done;
  r.conclusion = wire::Conclusion::Failure;
  r.finished_at = r.created_at + 60;
  r.log_records = kLogRecords;
  model::Group group;
  group.name = "main";
  for (auto [key, failed] : {std::pair{"build", false}, std::pair{"test", true}}) {
    model::Job job;
    job.key = job.job_id = job.name = key;
    job.status = model::ItemStatus::Completed;
    job.conclusion = failed ? model::ItemConclusion::Failure : model::ItemConclusion::Success;
    model::Section section =
        test_records::section("1", failed ? "Run tests" : "Build", "main", model::ItemStatus::Completed, job.conclusion);
    if (failed) section.exit_code = 1;
    job.sections.push_back(section);
    group.jobs.push_back(std::move(job));
  }
  r.tree.groups.push_back(std::move(group));
  return r;
}

std::string job_of(int seq) { return seq % 2 ? "build" : "test"; }

class CiToolsEndToEnd : public CiToolsDaemon {
 protected:
  void seed() {
    auto store = store::Store::open(state.path());
    ASSERT_TRUE(store);
    const auto failed = failed_run();
    ASSERT_TRUE(store->save_run(failed));
    std::ofstream log(store->log_path(failed.id), std::ios::binary);
    for (int seq = 1; seq <= kLogRecords; ++seq)
      log << model::to_compact(model::LogRecord{static_cast<std::uint64_t>(seq), "stdout", job_of(seq),
                                                std::string("main:1"), fmt::format("line {} of {}", seq, job_of(seq))})
          << "\n";
    log.close();
    auto other = test_records::sample_record();
    other.id = kOtherRun;
    other.workspace = "/home/dev/other";
    other.created_at += 10;
    other.state = wire::RunState::Done;
    other.conclusion = wire::Conclusion::Success;
    ASSERT_TRUE(store->save_run(other));
  }
  json ok(std::string_view name, const json& arguments) {
    const ToolRun r = tool(name, arguments);
    EXPECT_EQ(r.status, 0) << name << " " << arguments.dump() << ": " << shown(r);
    return r.value();
  }
  std::string refused(std::string_view name, const json& arguments) {
    const ToolRun r = tool(name, arguments);
    EXPECT_EQ(r.status, 1) << name << " " << arguments.dump() << ": " << shown(r);
    return r.out;
  }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& v : list["runs"]) out.push_back(v["id"]);
    return out;
  }
};

TEST_F(CiToolsEndToEnd, WithoutADaemonThePlanWorksAndEveryOtherToolSaysSo) {
  const auto ws = workflow_repo();
  sh(ws, "echo dirty > extra.txt");
  const json plan = ok("vorn_ci_plan", {{"workspace", ws.string()}});
  EXPECT_EQ(plan["dirty"], true);
  EXPECT_EQ(plan["workflow"], ".github/workflows/ci.yml");
  EXPECT_EQ(plan["sha"], vorn_test::trimmed(sh(ws, "git rev-parse HEAD")));
  EXPECT_EQ(refused("vorn_ci_plan", {{"workspace", ws.string()}, {"trigger", "release"}, {"mode", "full"}}),
            "refused: release runs require a clean tree at the exact SHA; commit or stash first");

  const std::string run = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string_view name;
    json arguments;
  };
  const Case cases[] = {
      {"vorn_ci_run", {{"workspace", ws.string()}}},
      {"vorn_ci_status", {{"run", run}}},
      {"vorn_ci_list", json::object()},
      {"vorn_ci_logs", {{"run", run}}},
      {"vorn_ci_wait", {{"run", run}, {"deadline_ms", 60000}}},
      {"vorn_ci_cancel", {{"run", run}}},
      {"vorn_ci_retry", {{"run", run}}},
      {"vorn_ci_report", {{"run", run}}},
      {"vorn_ci_runners", {{"action", "list"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.name, c.arguments), kDaemonFailed) << c.name;
  EXPECT_EQ(refused("vorn_ci_status", json::object()), "invalid arguments: missing field `run`");
  EXPECT_EQ(refused("vorn_ci_Status", json::object()), "not a CI tool");
  EXPECT_EQ(refused("vorn_ci_", json::object()), "not a CI tool");
}

TEST_F(CiToolsEndToEnd, StoredRunsAreShownListedPagedAndReported) {
  seed();
  start();
  const std::string failed(kFailedRun);

  const json plain = ok("vorn_ci_status", {{"run", failed}});
  EXPECT_EQ(plain["state"], "done");
  EXPECT_EQ(plain["conclusion"], "failure");
  EXPECT_EQ(plain["exit_code"], 1);
  EXPECT_EQ(plain["jobs"], json({{"completed", 2}, {"failed", 1}, {"total", 2}}));
  EXPECT_TRUE(plain["tree"].value("groups", json::array()).empty()) << plain["tree"].dump();
  const json tree = ok("vorn_ci_status", {{"run", failed}, {"tree", true}});
  ASSERT_EQ(tree["tree"]["groups"].size(), 1u);
  EXPECT_EQ(tree["tree"]["groups"][0]["jobs"].size(), 2u);
  EXPECT_EQ(tree["tree"]["groups"][0]["jobs"][1]["key"], "test");

  // Each record exactly once across pages, the last page saying no more.
  std::vector<std::uint64_t> seen;
  std::uint64_t since = 0;
  for (int page = 0; page < kLogRecords; ++page) {
    const json logs = ok("vorn_ci_logs", {{"run", failed}, {"since_seq", since}, {"limit", 7}});
    for (const auto& r : logs["records"]) seen.push_back(r["seq"]);
    EXPECT_LE(logs["records"].size(), 7u);
    since = logs["next_seq"];
    if (!logs["more"]) {
      EXPECT_EQ(logs["done"], true);
      break;
    }
  }
  std::vector<std::uint64_t> all;
  for (int seq = 1; seq <= kLogRecords; ++seq) all.push_back(seq);
  EXPECT_EQ(seen, all);

  struct Filter {
    json arguments;
    std::string job;
  };
  const Filter filters[] = {
      {{{"run", failed}, {"job", "test"}}, "test"},
      {{{"run", failed}, {"job", "build"}, {"section", "main:1"}}, "build"},
  };
  for (const auto& f : filters) {
    const json logs = ok("vorn_ci_logs", f.arguments);
    EXPECT_EQ(logs["records"].size(), std::size_t(kLogRecords / 2)) << f.arguments.dump();
    for (const auto& r : logs["records"]) EXPECT_EQ(r["job"], f.job) << f.arguments.dump();
  }
  // A step the run does not have is refused naming its steps; one given by
  // the name the report shows is found in its own job only.
  EXPECT_NE(refused("vorn_ci_logs", {{"run", failed}, {"section", "main:2"}}).find("has no step \"main:2\"; its steps: "),
            std::string::npos);
  const json named = ok("vorn_ci_logs", {{"run", failed}, {"section", "Run tests"}});
  EXPECT_EQ(named["records"].size(), std::size_t(kLogRecords / 2));
  for (const auto& r : named["records"]) EXPECT_EQ(r["job"], "test");

  const json report = ok("vorn_ci_report", {{"run", failed}});
  EXPECT_EQ(report["conclusion"], "failure");
  EXPECT_EQ(report["exit_code"], 1);
  EXPECT_EQ(report["first_failure"]["job"], "test");
  EXPECT_EQ(report["first_failure"]["step"], "Run tests");
  EXPECT_EQ(report["first_failure"]["exit_code"], 1);
  ASSERT_EQ(report["first_failure"]["tail"].size(), 20u);  // the default tail
  EXPECT_EQ(report["first_failure"]["tail"].back(), "line 60 of test");
  const json short_tail = ok("vorn_ci_report", {{"run", failed}, {"tail", 2}});
  EXPECT_EQ(short_tail["first_failure"]["tail"], json::array({"line 58 of test", "line 60 of test"}));

  EXPECT_EQ(ids(ok("vorn_ci_list", json::object())), (std::vector<std::string>{std::string(kOtherRun), failed}));
  EXPECT_EQ(ids(ok("vorn_ci_list", {{"workspace", "/home/dev/project"}})), std::vector<std::string>{failed});
  EXPECT_EQ(ids(ok("vorn_ci_list", {{"workspace", "/home/dev/other"}, {"state", "done"}})),
            std::vector<std::string>{std::string(kOtherRun)});
  EXPECT_TRUE(ids(ok("vorn_ci_list", {{"state", "queued"}})).empty());
  EXPECT_EQ(ids(ok("vorn_ci_list", {{"limit", 1}})), std::vector<std::string>{std::string(kOtherRun)});

  EXPECT_EQ(refused("vorn_ci_status", {{"run", "not-a-run"}}), "not_found: no run \"not-a-run\"");
  EXPECT_EQ(refused("vorn_ci_report", {{"run", "00000000-0000-4000-8000-00000000abcd"}}),
            "not_found: no run \"00000000-0000-4000-8000-00000000abcd\"");
}

TEST_F(CiToolsEndToEnd, SubmittedRunsAreWaitedForCancelledAndRetried) {
  start();
  // A time limit of 0 ends a run at once, before any engine is made.
  const auto ws = workflow_repo("timed");
  const json submitted = ok("vorn_ci_run", {{"workspace", ws.string()}, {"timeout_secs", 0}});
  ASSERT_TRUE(submitted.contains("run")) << submitted.dump();
  EXPECT_EQ(submitted["coalesced"], false);
  EXPECT_EQ(submitted["record"]["id"], submitted["run"]);
  const std::string timed = submitted["run"];
  json waited;
  for (int k = 0; k < 10; ++k) {
    waited = ok("vorn_ci_wait", {{"run", timed}, {"deadline_ms", 60000}});
    if (waited["finished"] == true) break;
  }
  EXPECT_EQ(waited["finished"], true);
  EXPECT_EQ(waited["state"], "done");
  EXPECT_EQ(waited["conclusion"], "timed_out");
  EXPECT_EQ(waited["exit_code"], 2);
  EXPECT_EQ(ok("vorn_ci_wait", {{"run", timed}, {"deadline_ms", 0}})["finished"], true);

  // Drained, a run stays queued: it is listed by state, waited for without
  // finishing, cancelled and retried as one job.
  EXPECT_EQ(ok("vorn_ci_runners", {{"action", "drain"}})["runners"]["drained"], true);
  const auto queued_ws = workflow_repo("queued");
  const json second = ok("vorn_ci_run", {{"workspace", queued_ws.string()}, {"github_token", true}});
  const std::string queued = second["run"];
  EXPECT_EQ(second["queue_position"], 0);
  EXPECT_EQ(second["record"]["secrets"], json::array({"github_token"}));
  const json again = ok("vorn_ci_run", {{"workspace", queued_ws.string()}, {"github_token", true}});
  EXPECT_EQ(again["run"], queued);
  EXPECT_EQ(again["coalesced"], true);
  EXPECT_EQ(ids(ok("vorn_ci_list", {{"state", "queued"}})), std::vector<std::string>{queued});
  EXPECT_EQ(ids(ok("vorn_ci_list", {{"workspace", std::filesystem::canonical(queued_ws).string()}})),
            std::vector<std::string>{queued});
  const json pending = ok("vorn_ci_wait", {{"run", queued}, {"deadline_ms", 600}});
  EXPECT_EQ(pending["finished"], false);
  EXPECT_EQ(pending["state"], "queued");
  EXPECT_EQ(pending["exit_code"], nullptr);

  const json cancelled = ok("vorn_ci_cancel", {{"run", queued}});
  EXPECT_EQ(cancelled, json({{"cancelled", true}, {"run", queued}, {"state", "done"}}));
  EXPECT_EQ(ok("vorn_ci_status", {{"run", queued}})["conclusion"], "cancelled");
  const json retried = ok("vorn_ci_retry", {{"run", queued}, {"job", "build"}});
  EXPECT_NE(retried["run"], queued);
  EXPECT_EQ(retried["record"]["retry_of"], queued);
  EXPECT_EQ(retried["record"]["job"], "build");
  EXPECT_EQ(refused("vorn_ci_retry", {{"run", queued}, {"job", "no such/job"}}), "refused: invalid job ID");
}

TEST_F(CiToolsEndToEnd, RunnersAreListedDrainedResumedAndLimited) {
  start();
  const json listed = ok("vorn_ci_runners", {{"action", "list"}});
  EXPECT_EQ(listed["runners"]["drained"], false);
  EXPECT_EQ(listed["runners"]["running"], 0);
  EXPECT_EQ(ok("vorn_ci_runners", {{"action", "drain"}})["runners"]["drained"], true);
  EXPECT_EQ(ok("vorn_ci_runners", {{"action", "resume"}})["runners"]["drained"], false);
  EXPECT_EQ(ok("vorn_ci_runners", {{"action", "set_limit"}, {"limit", 3}})["runners"]["limit"], 3);
  EXPECT_EQ(refused("vorn_ci_runners", {{"action", "set_limit"}, {"limit", 0}}),
            "refused: limit must be between 1 and 256");
  EXPECT_EQ(ok("vorn_ci_runners", {{"action", "list"}})["runners"]["limit"], 3);
  EXPECT_EQ(refused("vorn_ci_runners", json::object()), "invalid arguments: missing field `action`");
  // The cache's size needs the Docker engine; without one the daemon says why.
  const ToolRun usage = tool("vorn_ci_runners", json{{"action", "cache_usage"}});
  if (usage.status == 0) {
    EXPECT_TRUE(usage.value()["cache"].contains("volume")) << usage.out;
  } else {
    EXPECT_TRUE(usage.out.starts_with("internal: ")) << usage.out;
  }
}

// Runs that execute on the stand-in engine.
class CiToolsOnTheEngine : public engine_test::StandinDaemonTest {
 protected:
  bool spares() const override { return false; }
  void TearDown() override {
    stop_daemon();
    if (vorn_test::docker_answers())
      for (const auto& id : runs) vorn_test::shell("docker rm -f -v vorn-act-" + id + " vorn-shadow-" + id + " >/dev/null 2>&1");
    StandinDaemonTest::TearDown();
  }
  std::filesystem::path workspace(const std::string& name, std::string_view workflow, std::string_view scenario) {
    const auto ws = repo(name);
    vorn_test::spit(ws / ".github" / "workflows" / "ci.yml", workflow);
    if (!scenario.empty()) vorn_test::spit(ws / ".vorn-standin-act", scenario);
    sh(ws, "git add -A && git commit -q -m ci");
    return ws;
  }
  json ok(std::string_view name, const json& arguments) {
    const ToolRun r = ci_tools_test::ci_tool(state.path(), name, arguments.dump());
    EXPECT_EQ(r.status, 0) << name << " " << arguments.dump() << ": " << shown(r) << "\n" << vorn_test::read_file(log());
    return r.value();
  }
  std::string submit(const std::filesystem::path& ws, json more = json::object()) {
    more["workspace"] = ws.string();
    const json r = ok("vorn_ci_run", more);
    if (!r.contains("run")) return {};
    runs.push_back(r["run"]);
    return r["run"];
  }
  // Waits through vorn_ci_wait until the run is done.
  json wait_done(const std::string& id) {
    json last;
    for (int k = 0; k < 10; ++k) {
      last = ok("vorn_ci_wait", {{"run", id}, {"deadline_ms", 60000}});
      if (last["finished"] == true) return last;
    }
    ADD_FAILURE() << "run " << id << " not done\n" << vorn_test::read_file(log());
    return last;
  }
  std::vector<std::string> runs;
};

constexpr std::string_view kFailingWorkflow =
    "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
    "      - name: Fail\n        run: echo failing-line && exit 1\n";

TEST_F(CiToolsOnTheEngine, SuccessFailureReportAndARetryOfOneJob) {
  const std::string passing = submit(workspace("pass", ci_tools_test::kPassingWorkflow, "exit=0\n"));
  ASSERT_FALSE(passing.empty());
  const json passed = wait_done(passing);
  EXPECT_EQ(passed["conclusion"], "success") << passed.dump();
  EXPECT_EQ(passed["exit_code"], 0);

  const std::string failing = submit(workspace("fail", kFailingWorkflow, ""));
  ASSERT_FALSE(failing.empty());
  const json failed = wait_done(failing);
  EXPECT_EQ(failed["conclusion"], "failure") << failed.dump();
  EXPECT_EQ(failed["exit_code"], 1);
  const json report = ok("vorn_ci_report", {{"run", failing}});
  EXPECT_EQ(report["exit_code"], 1);
  EXPECT_EQ(report["first_failure"]["job"], "build") << report.dump();
  EXPECT_LE(report["first_failure"]["tail"].size(), 20u);

  const json retried = ok("vorn_ci_retry", {{"run", failing}, {"job", "build"}});
  ASSERT_TRUE(retried.contains("run")) << retried.dump();
  runs.push_back(retried["run"]);
  EXPECT_EQ(retried["record"]["retry_of"], failing);
  EXPECT_EQ(retried["record"]["job"], "build");
  EXPECT_EQ(wait_done(retried["run"])["conclusion"], "failure");
}

TEST_F(CiToolsOnTheEngine, ARunningRunIsCancelled) {
  const std::string id = submit(workspace("stall", ci_tools_test::kPassingWorkflow, "stall=1\n"));
  ASSERT_FALSE(id.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  json status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = ok("vorn_ci_status", {{"run", id}});
    if (status["state"] != "queued") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(status["state"], "running") << status.dump();
  const json cancelled = ok("vorn_ci_cancel", {{"run", id}});
  EXPECT_EQ(cancelled["cancelled"], true) << cancelled.dump();
  const json done = wait_done(id);
  EXPECT_EQ(done["conclusion"], "cancelled") << done.dump();
  EXPECT_EQ(done["exit_code"], 2);
}

}  // namespace
}  // namespace vorn_service::ci::mcp
