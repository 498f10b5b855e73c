// The CI service through the real socket: the test-only build of the
// program runs as a real daemon on a temp state directory, and the real
// client drives every operation. Runners are drained where runs must stay
// queued, so no engine is made.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "git_workspace.hpp"
#include "sample_record.hpp"
#include "staged_submission.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/pins.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/ci/runtime.hpp"
#include "standin_daemon_fixture.hpp"
#include "vorn_test/support.hpp"

extern char** environ;

namespace vorn_service::ci {
namespace {

namespace ae = hosket_api::async_engine;
namespace dw = vorn_service::wire;
using namespace std::chrono_literals;
using client::Result;
using R = wire::CiRequest;
using A = wire::RunnerAction;
using engine_test::Daemon;
using engine_test::read_file;

class CiDaemon : public vorn_test::StandinDaemonTest {
 protected:
  void SetUp() override {
    StandinDaemonTest::SetUp();
    start();
  }
  void drain() { ASSERT_TRUE(run(client::ci_runners(client, A{A::Drain{}}))); }

  // A staged snapshot and the submission naming it.
  wire::SubmitRequest staged(std::string workflow = ".github/workflows/ci.yml", char sha = 'a') {
    return test_records::staged_submission(state.path(), "/home/dev/project", std::move(workflow), sha);
  }
  Result<reply::SubmitReply> submit(wire::SubmitRequest s) {
    return run(client::ci_call(client, R{R::Submit{std::move(s)}}, reply::read_submit_reply));
  }
  // The raw operation-36 exchange.
  dw::Reply raw(std::string text) {
    auto request = vorn_service::client::new_request(dw::op::kCi);
    request.set_ci_request(std::move(text));
    auto reply = run(client.call_within(request, 10s));
    EXPECT_TRUE(reply) << reply.error().display();
    return reply ? *reply : dw::Reply{};
  }
  // A finished run as the store keeps it, its snapshot and event included;
  // written while no daemon runs.
  std::string seed_done_run(unsigned n, std::optional<double> created_at = std::nullopt) {
    auto opened = store::Store::open(state.path());
    EXPECT_TRUE(opened);
    if (!opened) return {};
    auto r = test_records::sample_record();
    r.id = fmt::format("00000000-0000-4000-8000-{:012}", n);
    if (created_at) r.created_at = *created_at;
    r.state = wire::RunState::Done;
    r.conclusion = wire::Conclusion::Success;
    const auto staged = opened->staging(fmt::format("11111111-0000-4000-8000-{:012}", n));
    vorn_test::spit(staged / "source" / "f.txt", "snapshot\n");
    EXPECT_TRUE(opened->place(r.id, staged, "{}"));
    EXPECT_TRUE(opened->save_run(r));
    return r.id;
  }
  // The daemon of `program` in place of the running one.
  void restart_as(const char* program) {
    (void)run(client.shutdown_and_wait(10s));
    daemon.reset();
    restart_program = program;
  }
  void start_again() { start(restart_program); }
  std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  const char* restart_program = VORN_STANDIN_BIN;

  static std::string ci_code(const Result<reply::SubmitReply>& r) {
    if (r) return "ok";
    auto* ci = r.error().get<Error::Ci>();
    return ci ? ci->code + ": " + ci->message : r.error().display();
  }
};

TEST(CiCall, TheDeadlineIsChosenFromTheRequest) {
  struct Case {
    R request;
    std::chrono::seconds deadline;
  };
  const Case cases[] = {
      {R{R::Report{"r", std::nullopt}}, 600s},       {R{R::Retry{"r", std::nullopt}}, 600s},
      {R{R::Runners{A{A::CacheUsage{}}}}, 600s},     {R{R::Runners{A{A::ClearCache{}}}}, 600s},
      {R{R::Runners{A{A::PruneCache{}}}}, 600s},     {R{R::Runners{A{A::List{}}}}, 30s},
      {R{R::Runners{A{A::SetLimit{2}}}}, 30s},       {R{R::Show{"r", true}}, 30s},
      {R{R::Submit{}}, 30s},                         {R{R::WidgetPoll{1}}, 30s},
      {R{R::UiGrant{}}, 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(client::ci_deadline(c.request), c.deadline) << wire::op_name(c.request);
}

TEST_F(CiDaemon, EqualSubmissionsCoalesceAndDifferentOnesQueueBehind) {
  drain();
  auto first = submit(staged());
  ASSERT_TRUE(first) << ci_code(first);
  EXPECT_FALSE(first->coalesced);
  EXPECT_EQ(first->queue_position, 0u);
  EXPECT_EQ(first->record.record.state, wire::RunState::Queued);

  auto again = staged();
  const auto again_dir = store::staging_root(state.path()) / again.staging;
  auto joined = submit(again);
  ASSERT_TRUE(joined) << ci_code(joined);
  EXPECT_TRUE(joined->coalesced);
  EXPECT_EQ(joined->run, first->run);
  EXPECT_EQ(joined->queue_position, std::nullopt);
  EXPECT_EQ(joined->record.record.submitters, 2u);
  EXPECT_FALSE(std::filesystem::exists(again_dir));

  auto other = submit(staged(".github/workflows/other.yml"));
  ASSERT_TRUE(other) << ci_code(other);
  EXPECT_EQ(other->queue_position, 1u);

  auto listed = run(client::ci_list(client, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->runs.size(), 2u);
  EXPECT_EQ(listed->runs[0].record.id, other->run);  // newest first
  EXPECT_EQ(listed->runners.queued, 2u);
  EXPECT_TRUE(listed->runners.drained);
  EXPECT_EQ(listed->runners.act_version, "0.2.89-quor.2");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.path() / "ci" / "runs"), {}), 2);
  auto none = run(client::ci_list(client, std::nullopt, std::nullopt, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->runs.empty());
  auto done = run(client::ci_list(client, std::nullopt, wire::RunState::Done, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->runs.empty());
}

TEST_F(CiDaemon, RefusedSubmissionsLeaveNothingAndRemoveOnlyWellFormedStaging) {
  auto bad = staged();
  bad.actor.clear();
  const auto dir = store::staging_root(state.path()) / bad.staging;
  EXPECT_EQ(ci_code(submit(bad)), "refused: invalid actor");
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto missing = staged();
  std::filesystem::remove(store::staging_root(state.path()) / missing.staging / "source");
  EXPECT_EQ(ci_code(submit(missing)), "refused: staged snapshot is missing");
  EXPECT_FALSE(std::filesystem::exists(store::staging_root(state.path()) / missing.staging));

  auto odd = staged();
  std::filesystem::create_directories(store::staging_root(state.path()) / "not-a-uuid");
  odd.staging = "not-a-uuid";
  EXPECT_EQ(ci_code(submit(odd)), "refused: invalid staging ID");
  EXPECT_TRUE(std::filesystem::exists(store::staging_root(state.path()) / "not-a-uuid"));
  EXPECT_TRUE(std::filesystem::is_empty(state.path() / "ci" / "runs"));
}

TEST_F(CiDaemon, QueriesAndCancellationOfAQueuedRun) {
  drain();
  auto queued = submit(staged());
  ASSERT_TRUE(queued);
  const std::string id = queued->run;

  auto tree = run(client::ci_show(client, id, true));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->record.id, id);
  auto logs = run(client::ci_logs(client, id, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt));
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->records.empty());
  EXPECT_FALSE(logs->done);
  EXPECT_FALSE(logs->more);

  auto unknown = run(client::ci_logs(client, "nope", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(*unknown.error().get<Error::Ci>(), (Error::Ci{"no run \"nope\"", "not_found"}));

  auto retry_early = run(client::ci_retry(client, id, std::nullopt));
  ASSERT_FALSE(retry_early);
  EXPECT_EQ(retry_early.error().get<Error::Ci>()->message, "the run is still in progress");

  auto cancelled = run(client::ci_cancel(client, id));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (reply::CancelReply{id, true, wire::RunState::Done}));
  auto shown = run(client::ci_show(client, id, false));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->record.conclusion, wire::Conclusion::Cancelled);
  EXPECT_EQ(shown->record.reason, "cancelled while queued");
  EXPECT_TRUE(shown->record.finished_at);
  auto twice = run(client::ci_cancel(client, id));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->cancelled);

  auto listed = run(client::ci_list(client, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->runners.queued, 0u);

  auto report = run(client::ci_report(client, id, 0));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->conclusion, wire::Conclusion::Cancelled);

  // The retried job must be one of the run's workflow, as a submission's
  // must: the refusal names the jobs there are.
  const auto source = state.path() / "ci" / "runs" / id / "source";
  std::filesystem::create_directories(source / ".github" / "workflows");
  std::ofstream(source / ".github" / "workflows" / "ci.yml")
      << ("on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: make\n"
                        "  test:\n    runs-on: ubuntu-latest\n    steps:\n      - run: make check\n");
  auto undeclared = run(client::ci_retry(client, id, std::string("lint")));
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().get<Error::Ci>()->message,
            R"(workflow ".github/workflows/ci.yml" declares no job "lint"; its jobs: "build", "test")");
  auto retried = run(client::ci_retry(client, id, std::string("build")));
  ASSERT_TRUE(retried) << ci_code(retried);
  EXPECT_NE(retried->run, id);
  EXPECT_EQ(retried->record.record.retry_of, id);
  EXPECT_EQ(retried->record.record.job, "build");
  EXPECT_TRUE(std::filesystem::is_directory(state.path() / "ci" / "runs" / retried->run / "source"));
  auto bad_job = run(client::ci_retry(client, id, std::string("no such/job")));
  ASSERT_FALSE(bad_job);
  EXPECT_EQ(bad_job.error().get<Error::Ci>()->message, "invalid job ID");
  std::filesystem::remove_all(state.path() / "ci" / "runs" / id / "source");
  auto pruned = run(client::ci_retry(client, id, std::nullopt));
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().get<Error::Ci>()->message, "this run's source snapshot was pruned; submit a new run");
}

TEST_F(CiDaemon, RunnerSettingsAreCheckedWrittenAndKeptAcrossARestart) {
  for (std::uint64_t bad : {0, 257}) {
    auto refused = run(client::ci_runners(client, A{A::SetLimit{bad}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().get<Error::Ci>()->message, "limit must be between 1 and 256");
  }
  auto set = run(client::ci_runners(client, A{A::SetLimit{256}}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->runners.limit, 256u);
  drain();
  std::filesystem::remove(state.path() / "ci" / "settings.json");
  ASSERT_TRUE(run(client::ci_runners(client, A{A::List{}})));  // every action rewrites the settings
  EXPECT_EQ(read_file(state.path() / "ci" / "settings.json"), R"({"limit":256,"drained":true})");

  ASSERT_TRUE(run(client.shutdown_and_wait(10s)));
  start();
  auto listed = run(client::ci_runners(client, A{A::List{}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->runners.limit, 256u);
  EXPECT_TRUE(listed->runners.drained);
}

TEST_F(CiDaemon, ARestartClosesUnfinishedRunsAsInterrupted) {
  drain();
  auto queued = submit(staged());
  ASSERT_TRUE(queued);
  daemon->kill();
  start();
  auto shown = run(client::ci_show(client, queued->run, true));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->record.state, wire::RunState::Done);
  EXPECT_EQ(shown->record.conclusion, wire::Conclusion::Error);
  EXPECT_EQ(shown->record.reason, "interrupted: the daemon stopped during this run");
  auto stored = wire::run_record_from_text(read_file(state.path() / "ci" / "runs" / queued->run / "run.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, wire::RunState::Done);
}

// A resumed runner executes what is queued; a time limit of 0 ends the run
// at once, before any engine is made.
TEST_F(CiDaemon, AResumedRunIsExecutedAndAZeroTimeLimitEndsItAtOnce) {
  drain();
  auto request = staged();
  request.timeout_secs = 0;
  auto queued = submit(request);
  ASSERT_TRUE(queued) << ci_code(queued);
  ASSERT_TRUE(run(client::ci_runners(client, A{A::Resume{}})));
  std::optional<reply::RunView> shown;
  for (int i = 0; i < 200; ++i) {
    auto got = run(client::ci_show(client, queued->run, false));
    ASSERT_TRUE(got);
    shown = *got;
    if (shown->record.state == wire::RunState::Done) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(shown->record.state, wire::RunState::Done);
  EXPECT_EQ(shown->record.conclusion, wire::Conclusion::TimedOut);
  EXPECT_EQ(shown->record.reason, "the run exceeded its timeout");
  EXPECT_EQ(shown->record.engine_id, std::nullopt);
}

TEST_F(CiDaemon, OperationThirtySixAnswersParseFailuresRefusalsAndReplies) {
  struct Case {
    std::string request;
    std::uint32_t code;
    std::string starts;
  };
  const Case cases[] = {
      {"", dw::code::kCiError, R"({"code":"invalid_request","message":)"},
      {R"({"op":"frobnicate"})", dw::code::kCiError, R"({"code":"invalid_request","message":)"},
      {R"({"op":"ui_grant","path":"/"})", dw::code::kCiError,
       R"({"code":"refused","message":"the dashboard is disabled; set `[ui] enabled = true` in <state>/config.toml and restart the daemon"})"},
      {R"({"op":"show","run":"x"})", dw::code::kCiError, R"({"code":"not_found","message":"no run \"x\""})"},
      {R"({"op":"runners","action":{"action":"list"}})", dw::code::kCiReply, R"({"cache":null,"pruned_runs":null,"runners":{)"},
  };
  for (const auto& c : cases) {
    auto reply = raw(c.request);
    std::string text = "other reply";
    std::uint32_t code = 0;
    if (auto* ok = std::get_if<dw::CiReply>(&reply)) code = dw::code::kCiReply, text = ok->ci_reply;
    if (auto* err = std::get_if<dw::CiErrorReply>(&reply)) code = dw::code::kCiError, text = err->ci_reply;
    EXPECT_EQ(code, c.code) << c.request;
    EXPECT_TRUE(text.starts_with(c.starts)) << c.request << "\n" << text;
  }
}

TEST_F(CiDaemon, WidgetRequestsThroughTheSocket) {
  using W = wire::WidgetCommand;
  auto widget = [&](R request) { return run(client::ci_widget(client, std::move(request))); };
  auto quit = widget(R{R::WidgetCommandOp{W{W::Quit{}}}});
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().get<Error::Ci>()->message, "no widget is running");
  auto far = widget(R{R::WidgetCommandOp{W{W::Open{"//evil.example"}}}});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().get<Error::Ci>()->message, "open needs a local dashboard path");

  auto hello = widget(R{R::WidgetHello{42, "s1", false}});
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->allowed);
  EXPECT_EQ(hello->presence, reply::WidgetPresence::Connected);
  ASSERT_TRUE(widget(R{R::WidgetCommandOp{W{W::Open{"/ci/runs/x"}}}}));
  EXPECT_TRUE(widget(R{R::WidgetPoll{7}})->commands.empty());
  EXPECT_EQ(widget(R{R::WidgetPoll{42}})->commands, std::vector<W>{W{W::Open{"/ci/runs/x"}}});
  auto listed = run(client::ci_list(client, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->runners.widget, reply::WidgetPresence::Connected);
  auto gone = widget(R{R::WidgetDismiss{"s1"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->presence, reply::WidgetPresence::Dismissed);
  EXPECT_FALSE(widget(R{R::WidgetHello{42, "s1", false}})->allowed);
}

TEST_F(CiDaemon, SubmitFromARealRepositoryHandsTheStagingOverAndARefusalRemovesIt) {
  drain();
  const auto ws = workflow_repo();
  sh(ws, "echo dirty > extra.txt");
  client::SubmitOptions options;
  options.workspace = ws;
  auto submitted = run(client::ci_submit(client, options));
  ASSERT_TRUE(submitted) << submitted.error().display() << read_file(log());
  EXPECT_EQ(submitted->record.record.workspace, std::filesystem::canonical(ws).string());
  EXPECT_TRUE(submitted->record.record.dirty);
  EXPECT_TRUE(std::filesystem::exists(state.path() / "ci" / "runs" / submitted->run / "source" / "extra.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(store::staging_root(state.path())));

  // A daemon that cannot place the snapshot (its runs directory is now a
  // link, which the store never writes through) answers with a CI error, and
  // the client removes its staging directory.
  const auto runs = state.path() / "ci" / "runs";
  std::filesystem::rename(runs, state.path() / "ci" / "runs.real");
  std::filesystem::create_directory_symlink("runs.real", runs);
  vorn_test::spit(ws / "extra.txt", "changed");
  auto failed = run(client::ci_submit(client, options));
  ASSERT_FALSE(failed);
  auto* ci = failed.error().get<Error::Ci>();
  ASSERT_TRUE(ci) << failed.error().display();
  EXPECT_TRUE(ci->message.starts_with("cannot place snapshot: ")) << ci->message;
  EXPECT_TRUE(std::filesystem::is_empty(store::staging_root(state.path())));
}

// A daemon that takes the connection but never answers: the reply is lost
// to the client's deadline, which is no refusal, so the snapshot stays
// staged (the daemon may yet have taken it) until the next start of the CI
// service clears the staging area.
TEST_F(CiDaemon, ASubmissionWhoseReplyIsLostKeepsItsStagingUntilTheNextStart) {
  const auto ws = workflow_repo();
  client::SubmitOptions options;
  options.workspace = ws;
  daemon->freeze();
  auto lost = run(client::ci_submit(client, options));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is<Error::Deadline>())
      << lost.error().display() << "\nthe daemon: " << daemon->state() << "\n" << read_file(log());
  const auto staging = store::staging_root(state.path());
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(staging), {}), 1);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::directory_iterator(staging)->path() / "source"));

  daemon->kill();
  start();
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  EXPECT_TRUE(std::filesystem::is_empty(state.path() / "ci" / "runs"));
}

// The program users run, built without engine pins, queues nothing: every
// submission is refused with how to build with pins, and its staging goes.
TEST_F(CiDaemon, AReleaseBuildWithoutPinsRefusesEverySubmission) {
#ifdef VORN_RELEASE_PINS_MANIFEST_DIGEST
  GTEST_SKIP() << "this build's release program carries engine pins";
#else
  (void)run(client.shutdown_and_wait(10s));
  daemon.reset();
  daemon.emplace(state.path(), log(), VORN_BIN);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = static_cast<bool>(run(client.ping()));
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << read_file(log());
  auto request = staged();
  const auto dir = store::staging_root(state.path()) / request.staging;
  EXPECT_EQ(ci_code(submit(request)), "refused: " + std::string(pins::kNoEnginePins));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::is_empty(state.path() / "ci" / "runs"));
#endif
}

// A retry in the program users run, built without engine pins, is refused
// as a submission is, before the run's snapshot is copied.
TEST_F(CiDaemon, ARetryInABuildWithoutPinsIsRefusedBeforeAnyCopy) {
#ifdef VORN_RELEASE_PINS_MANIFEST_DIGEST
  GTEST_SKIP() << "this build's release program carries engine pins";
#else
  restart_as(VORN_BIN);
  const auto id = seed_done_run(7);
  start_again();
  for (const auto& job : {std::optional<std::string>(), std::optional<std::string>("build")}) {
    auto retried = run(client::ci_retry(client, id, job));
    EXPECT_EQ(ci_code(retried), "refused: " + std::string(pins::kNoEnginePins));
  }
  EXPECT_TRUE(std::filesystem::is_empty(store::staging_root(state.path())));
  EXPECT_EQ(entries(state.path() / "ci" / "runs"), 1u);
  auto listed = run(client::ci_list(client, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->runs.size(), 1u);
  EXPECT_EQ(listed->runners.queued, 0u);
#endif
}

// A start keeps what the prune after each run keeps: the 200 newest finished
// runs, the 10 newest of them with their snapshot. The older ones are not
// listed nor shown from the first answer on, and leave the disk.
TEST_F(CiDaemon, AStartPrunesTheStoredRunsAsEachRunDoes) {
  restart_as(VORN_STANDIN_BIN);
  std::vector<std::string> ids;  // oldest first
  for (unsigned n = 1; n <= 205; ++n) ids.push_back(seed_done_run(n, 1700000000.0 + n));
  start_again();
  auto listed = run(client::ci_list(client, std::nullopt, std::nullopt, 500));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->runs.size(), 200u);
  EXPECT_EQ(listed->runs.front().record.id, ids.back());
  EXPECT_EQ(listed->runs.back().record.id, ids[5]);
  for (std::size_t i : {0u, 4u}) {
    auto shown = run(client::ci_show(client, ids[i], false));
    ASSERT_FALSE(shown);
    auto* ci = shown.error().get<Error::Ci>();
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->code, "not_found");
  }
  EXPECT_TRUE(run(client::ci_show(client, ids[5], false)));
  const auto runs = state.path() / "ci" / "runs";
  for (int i = 0; i < 3000 && entries(runs) != 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entries(runs), 200u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(std::filesystem::exists(runs / ids[i]), i >= 5) << i;
    if (i >= 5 && i < 195) {
      for (int k = 0; k < 3000 && std::filesystem::exists(runs / ids[i] / "source"); ++k)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(std::filesystem::exists(runs / ids[i] / "source"), i >= 195) << i;
  }
}

// Staging directories whose clients are gone are removed at the next
// submission, not at the next start: those of clients that still live, and
// those without a lock file (a client of an older release, or one just
// starting), stay.
TEST_F(CiDaemon, AStagingDirectoryWhoseClientIsGoneGoesAtTheNextSubmission) {
  drain();
  const auto area = store::staging_root(state.path());
  const auto ws = workflow_repo();
  sh(ws, "truncate -s 1G huge.bin");
  // A real client killed while it stages.
  const std::string dir = state.path().string();
  const std::string workspace = ws.string();
  const char* argv[] = {VORN_STANDIN_BIN, "ci", "run", "--state-dir", dir.c_str(), "--workspace", workspace.c_str(),
                        nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VORN_STANDIN_BIN, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::optional<std::filesystem::path> killed;
  for (int i = 0; i < 20000 && !killed; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(area))
      if (std::filesystem::exists(entry.path() / std::string(store::kStagingLock))) killed = entry.path();
    if (!killed) std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(killed) << "the client never held a staging directory";
  ASSERT_TRUE(std::filesystem::exists(*killed));
  sh(ws, "rm huge.bin");

  // Made by hand: a client that is gone, one that lives (a holder of the
  // lock), and a directory without a lock file.
  const auto gone = area / "22222222-0000-4000-8000-000000000001";
  const auto alive = area / "22222222-0000-4000-8000-000000000002";
  const auto unlocked = area / "22222222-0000-4000-8000-000000000003";
  for (const auto& d : {gone, alive, unlocked}) vorn_test::spit(d / "source" / "f", "x");
  vorn_test::spit(gone / std::string(store::kStagingLock), "");
  vorn_test::spit(alive / std::string(store::kStagingLock), "");
  const int held = ::open((alive / std::string(store::kStagingLock)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  client::SubmitOptions options;
  options.workspace = ws;
  auto submitted = run(client::ci_submit(client, options));
  ASSERT_TRUE(submitted) << submitted.error().display();
  EXPECT_FALSE(std::filesystem::exists(*killed));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(alive / "source" / "f"));
  EXPECT_TRUE(std::filesystem::exists(unlocked / "source" / "f"));
  ::close(held);
  EXPECT_EQ(entries(area), 2u);
}

// A run whose tree is too large for one daemon reply (here 2,000 steps
// with 1 KB names, about 2 MB) is still shown and waited for: the daemon
// refuses the tree with the bound instead of closing the connection, `show`
// and `wait` print the run without its jobs and say why, and `wait` ends
// with the run's own status, its polling never asking for the tree.
TEST_F(CiDaemon, ARunTooLargeForOneReplyIsShownAndWaitedForWithoutItsTree) {
  restart_as(VORN_STANDIN_BIN);
  std::string id;
  {
    auto opened = store::Store::open(state.path());
    ASSERT_TRUE(opened);
    auto r = test_records::sample_record();
    r.id = "00000000-0000-4000-8000-000000000777";
    r.state = wire::RunState::Done;
    r.conclusion = wire::Conclusion::Failure;
    model::Job job;
    job.key = "build";
    job.job_id = "build";
    job.name = "build";
    job.status = model::ItemStatus::Completed;
    job.conclusion = model::ItemConclusion::Failure;
    for (unsigned n = 0; n < 2000; ++n) {
      model::Section section;
      section.id = fmt::format("{}", n);
      section.stage = "Main";
      section.name = fmt::format("{:04} {}", n, std::string(1000, 'n'));
      section.status = model::ItemStatus::Completed;
      section.conclusion = model::ItemConclusion::Success;
      job.sections.push_back(std::move(section));
    }
    r.tree.groups.push_back(model::Group{"0", {std::move(job)}});
    const auto staged = opened->staging("11111111-0000-4000-8000-000000000777");
    vorn_test::spit(staged / "source" / "f.txt", "snapshot\n");
    ASSERT_TRUE(opened->place(r.id, staged, "{}"));
    ASSERT_TRUE(opened->save_run(r));
    id = r.id;
  }
  start_again();
  // The operation itself: a refusal that names the bound.
  auto full = run(client::ci_show(client, id, true));
  ASSERT_FALSE(full);
  auto* ci = full.error().get<Error::Ci>();
  ASSERT_NE(ci, nullptr) << full.error().display();
  EXPECT_EQ(ci->code, "refused");
  EXPECT_TRUE(ci->message.starts_with(std::string(wire::kReplyTooLarge) + " (")) << ci->message;
  EXPECT_NE(ci->message.find("a reply holds at most 1044480 bytes"), std::string::npos) << ci->message;
  auto bare = run(client::ci_show(client, id, false));
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->record.id, id);

  struct Verb {
    const char* word;
    int status;
  };
  for (const auto& verb : {Verb{"show", 0}, Verb{"wait", 1}}) {
    std::string out;
    const std::string err_path = (logs.path() / (std::string(verb.word) + ".err")).string();
    const int rc = vorn_test::shell(std::string("'") + VORN_STANDIN_BIN + "' ci " + verb.word + " " + id +
                                        " --state-dir " + vorn_test::quoted(state.path()) + " 2>" +
                                        vorn_test::quoted(err_path),
                                    &out);
    const std::string err = read_file(err_path);
    EXPECT_EQ(rc, verb.status) << verb.word << ": " << out << err;
    EXPECT_TRUE(out.starts_with("run " + id + " done failure")) << verb.word << ": " << out;
    EXPECT_EQ(out.find("stage"), std::string::npos) << verb.word;
    EXPECT_NE(err.find("vorn ci: run " + id + ": its jobs are not shown: " + std::string(wire::kReplyTooLarge)),
              std::string::npos)
        << verb.word << ": " << err;
  }
  EXPECT_TRUE(daemon->running());
}

// The snapshot streams every file: the real client's submission of a tree
// with two files of 128 MiB (one committed, one untracked) peaks, in the
// client and every git command it starts, far below one file's size. The
// committed file is stored packed, as a repository's large objects are
// after its first `gc`; git maps a loose object whole, which counts as
// resident file pages but is no memory of its own.
TEST_F(CiDaemon, ASnapshotOfLargeFilesCostsBoundedMemory) {
  drain();
  const auto ws = workflow_repo();
  constexpr std::uint64_t kFileBytes = 128ull << 20;
  sh(ws, fmt::format("truncate -s {0} committed.bin && touch -d '-1 hour' committed.bin && "
                     "git -c core.bigFileThreshold=1m add committed.bin && git commit -q -m big && "
                     "truncate -s {0} untracked.bin",
                     kFileBytes));
  const std::string dir = state.path().string();
  const std::string workspace = ws.string();
  const char* argv[] = {VORN_STANDIN_BIN, "ci", "run", "--state-dir", dir.c_str(), "--workspace", workspace.c_str(),
                        nullptr};
  const std::string out_path = (logs.path() / "large-client.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VORN_STANDIN_BIN, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out_path) << read_file(log());
  // The largest resident set of the client or of any process it waited for
  // (every git command), in KiB.
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the client's freed buffers stay in the
  // sanitizer's quarantine, so its peak says nothing of the snapshot.
  EXPECT_LT(static_cast<std::uint64_t>(usage.ru_maxrss) * 1024, kFileBytes / 2) << usage.ru_maxrss << " KiB";
#endif
  auto listed = run(client::ci_list(client, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->runs.size(), 1u);
  const auto source = state.path() / "ci" / "runs" / listed->runs.front().record.id / "source";
  EXPECT_EQ(std::filesystem::file_size(source / "committed.bin"), kFileBytes);
  EXPECT_EQ(std::filesystem::file_size(source / "untracked.bin"), kFileBytes);
  // The staged repository holds the untracked file's blob too.
  std::string shown;
  EXPECT_EQ(vorn_test::shell("git -C " + vorn_test::quoted(source) + " cat-file -s HEAD:untracked.bin", &shown), 0);
  EXPECT_EQ(shown, std::to_string(kFileBytes) + "\n");
}

// `vorn ci run` of the program users run, built without engine pins, is
// refused before the working tree is copied: here a tree whose copy would
// itself be refused later, for a file past the copy's size bound.
TEST_F(CiDaemon, ARunInABuildWithoutPinsIsRefusedBeforeTheCopy) {
#ifdef VORN_RELEASE_PINS_MANIFEST_DIGEST
  GTEST_SKIP() << "this build's release program carries engine pins";
#else
  const auto ws = workflow_repo();
  sh(ws, "truncate -s 68719476737 huge.bin");
  std::string out;
  const int rc = vorn_test::shell(std::string("VORN_CI_ACTOR=tester '") + VORN_BIN + "' ci run --state-dir " +
                                      vorn_test::quoted(state.path()) + " --workspace " + vorn_test::quoted(ws) + " 2>&1",
                                  &out);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(out.ends_with("vorn ci: refused: " + std::string(pins::kNoEnginePins) + "\n")) << out;
  EXPECT_TRUE(std::filesystem::is_empty(store::staging_root(state.path())));
#endif
}

// A retry whose admission fails (here the staging area lies on another file
// system, so the copy cannot be moved into the new run) removes its copy at
// once instead of leaving it to the next start.
TEST_F(CiDaemon, ARetryWhoseAdmissionFailsRemovesItsCopy) {
  if (!vorn_test::private_mounts_available()) GTEST_SKIP() << "no private mount namespace with tmpfs here";
  restart_as(VORN_STANDIN_BIN);
  const auto id = seed_done_run(8);
  const auto staging = store::staging_root(state.path());
  // The daemon runs in a mount namespace of its own that has a tmpfs over
  // the staging area; its view of that area is read through /proc.
  const auto wrapper = logs.path() / "apart.sh";
  vorn_test::spit(wrapper, "#!/bin/sh\nexec unshare -m --propagation private sh -c 'mount -t tmpfs -o size=1m,mode=0700 "
                           "tmpfs \"" + staging.string() + "\" && exec \"$0\" \"$@\"' '" + std::string(VORN_STANDIN_BIN) +
                           "' \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const std::string program = wrapper.string();
  restart_program = program.c_str();
  start_again();
  drain();
  const auto seen = std::filesystem::path("/proc") / std::to_string(daemon->pid()) / "root" / staging.relative_path();
  ASSERT_TRUE(std::filesystem::is_empty(seen));
  auto retried = run(client::ci_retry(client, id, std::nullopt));
  EXPECT_TRUE(ci_code(retried).starts_with("internal: cannot place snapshot: ")) << ci_code(retried);
  EXPECT_TRUE(std::filesystem::is_empty(seen));
  EXPECT_EQ(entries(state.path() / "ci" / "runs"), 1u);
  auto listed = run(client::ci_list(client, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->runs.size(), 1u);
}

}  // namespace
}  // namespace vorn_service::ci
