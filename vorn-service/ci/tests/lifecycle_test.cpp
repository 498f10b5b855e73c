// The run on an engine in process: a real registry file behind its actor,
// the real Docker backend over the fake docker program (engines of the
// stand-in image, each with its shadow), and a recording observer. The
// ledger is changed between phases through the actor, the way another
// holder or start-up recovery would change it.

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "git_workspace.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/lifecycle.hpp"
#include "vorn_service/ci/run_plan.hpp"

namespace {

using namespace engine_test;
namespace lc = vorn_service::ci::lifecycle;
namespace eng = vorn_service::ci::engine;
namespace rt = vorn_service::ci::runtime;
namespace cfg = vorn_service::ci::config;
using End = vorn_service::ci::report::ExecutionEnd;

// Every note, declared listing and line, in order.
class Recorder final : public vorn_service::ci::observe::EngineObserver {
 public:
  // The observer is handed views, so the text is copied into owned strings that can still be read
  // once the run is over.
  void note(std::string_view text) override { notes.emplace_back(text); }
  void declared(std::string_view listing) override { listings.emplace_back(listing); }
  void line(const eng::EngineLine& l) override { lines.push_back(l.text); }
  void tick() override {}
  // Compares only the start of a note, because notes such as "engine prepared in " go on with a
  // duration that differs from run to run.
  bool noted(std::string_view prefix) const {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  }
  std::string all() const {
    std::string out;
    for (const auto& n : notes) out += n + "\n";
    return out;
  }
  std::vector<std::string> notes, listings, lines;
};

// The real backend, except that once the run's preparation is done, the
// engine's ledger record is changed through the registry actor (its
// execution recorded under the run's own claim, or the engine retired as
// start-up recovery would retire it), or the engine itself is changed in
// Docker behind the run's back (its process limit raised).
class Interfering final : public eng::ActEngineBackend {
 public:
  enum class Change { ExecutionRecorded, Retired, PidsRaised };
  Interfering(const eng::DockerActBackend& real, vorn_service::registry_api::RegistryActor actor, Change change)
      : real_(real), actor_(std::move(actor)), change_(change) {}

  // Calls go straight to the real backend, apart from two: create also remembers the run id, and
  // prepare_run goes through prepare_then_change.
  eng::Async<eng::Result<void>> ensure_engine_image() const override { return real_.ensure_engine_image(); }
  eng::Async<eng::Result<vorn_service::ci::limits::HostResources>> host_resources() const override {
    return real_.host_resources();
  }
  eng::Async<eng::Result<void>> ensure_cache(eng::CacheVolume v) const override { return real_.ensure_cache(v); }
  eng::Async<eng::Result<vr::ActEngineObservation>> create(vorn_service::registry_api::RegistryActor a,
                                                           vr::ActEngineIntent i, std::string id,
                                                           double at) const override {
    // The id has to be taken before the intent is moved away. It is the key for the later ledger
    // reads and changes, so create must have been called before prepare_run on the same object.
    run_id_ = i.run_id;
    return real_.create(std::move(a), std::move(i), std::move(id), at);
  }
  eng::Async<eng::Result<void>> retire(vorn_service::registry_api::RegistryActor a, std::string id,
                                       vr::ActEngineRecord r, std::chrono::nanoseconds b) const override {
    return real_.retire(std::move(a), std::move(id), std::move(r), b);
  }
  eng::Async<eng::Result<vr::ActEngineObservation>> reinspect(vr::ActEngineIntent i, std::string id,
                                                              std::string engine) const override {
    return real_.reinspect(std::move(i), std::move(id), std::move(engine));
  }
  eng::Async<eng::Result<std::optional<std::uint64_t>>> cache_bytes(std::string v) const override {
    return real_.cache_bytes(std::move(v));
  }
  eng::Async<eng::Result<void>> remove_cache(std::string v) const override { return real_.remove_cache(std::move(v)); }
  eng::Async<eng::Result<void>> prepare_engine(std::string c, std::optional<eng::ActRelease> act) const override {
    return real_.prepare_engine(std::move(c), std::move(act));
  }
  eng::Async<eng::Result<void>> prepare_run(std::string c, std::filesystem::path s,
                                            std::filesystem::path e) const override {
    return prepare_then_change(std::move(c), std::move(s), std::move(e));
  }
  eng::Async<eng::Result<std::string>> list(std::string c, std::string w) const override {
    return real_.list(std::move(c), std::move(w));
  }
  eng::Async<eng::Result<eng::ExecEnd>> execute(std::string c, eng::ActInvocation i, std::chrono::nanoseconds l,
                                                hae::CancellationToken t,
                                                hae::Sender<eng::EngineLine> lines) const override {
    return real_.execute(std::move(c), std::move(i), l, std::move(t), std::move(lines));
  }
  eng::Async<eng::Result<vorn_service::ci::storage::StorageUsage>> storage_usage(std::string c) const override {
    return real_.storage_usage(std::move(c));
  }
  eng::Async<eng::Result<void>> save_toolcache(std::string c) const override {
    return real_.save_toolcache(std::move(c));
  }

 private:
  // Runs the real preparation first and then makes the chosen change, so that the run meets it at
  // its next check. The result handed back is that of the real preparation, whatever became of the
  // change; a change that goes wrong is reported as a test failure instead of an engine error.
  eng::Async<eng::Result<void>> prepare_then_change(std::string c, std::filesystem::path s,
                                                    std::filesystem::path e) const {
    // The container name is copied because c is moved into the preparation, while the docker
    // update below still needs the name.
    const std::string engine = c;
    auto preparing = real_.prepare_run(std::move(c), std::move(s), std::move(e));
    auto prepared = co_await std::move(preparing);
    // This case touches Docker alone and returns before any registry call, so the ledger record
    // and its claim stay valid and only an inspection of the container can notice the difference.
    if (change_ == Change::PidsRaised) {
      EXPECT_EQ(vorn_test::shell("docker update --pids-limit 999 " + engine + " >/dev/null"), 0);
      co_return prepared;
    }
    auto reading = read();
    auto record = co_await std::move(reading);
    // read() has already added the test failure, so the run simply carries on with the
    // preparation's result.
    if (!record) co_return prepared;
    // One second after the record's last update, so that the change is not dated before the state
    // it follows.
    const double at = record->updated_at + 1;
    // Both commands present the run's own claim, read back from the ledger, so they act as the
    // holder and not as a stranger. Dereferencing it relies on the run having claimed the
    // execution before it prepares; a record without a claim would break here.
    const reg::ActRegistryCommand change =
        change_ == Change::ExecutionRecorded
            ? reg::ActRegistryCommand(reg::RecordExecution{run_id_, *record->execution_claim, at, vr::ActRunOutcome::Passed})
            : reg::ActRegistryCommand(
                  reg::RequestExecutionCleanup{run_id_, *record->execution_claim, at, vr::ActRunOutcome::Interrupted});
    auto changing = reg::act_registry(actor_, change);
    auto changed = co_await std::move(changing);
    if (!changed) ADD_FAILURE() << changed.error().display();
    // The clean-up request above only changes the ledger. The record is read again because retire
    // takes the record as it stands after the request, and it is the real backend's retire that
    // then deals with the engine.
    if (change_ == Change::Retired) {
      auto rereading = read();
      auto marked = co_await std::move(rereading);
      if (!marked) co_return prepared;
      auto retiring = real_.retire(actor_, std::string(kRegistryId), *marked, eng::kRetireBudget);
      auto retired = co_await std::move(retiring);
      if (!retired) ADD_FAILURE() << retired.error();
    }
    co_return prepared;
  }
  // Reads the ledger record of the remembered run. A failed request, a reply of another kind and a
  // reply without a record all end the same way: a test failure and an empty result, which callers
  // must check before use.
  eng::Async<std::optional<vr::ActEngineRecord>> read() const {
    auto reading = reg::act_registry(actor_, reg::ReadEngine{run_id_});
    auto read = co_await std::move(reading);
    auto* engine = read ? std::get_if<reg::Engine>(&*read) : nullptr;
    if (!engine || !engine->record) {
      ADD_FAILURE() << "no ledger record of " << run_id_;
      co_return std::nullopt;
    }
    co_return *engine->record;
  }

  // Held by reference, so the real backend must outlive this object. The fixture's member does, as
  // it lives until the test is over.
  const eng::DockerActBackend& real_;
  vorn_service::registry_api::RegistryActor actor_;
  // Fixed for the life of the object, so each kind of change needs a backend of its own.
  Change change_;
  // Mutable because the backend interface is const throughout, yet create has to leave the id for
  // prepare_then_change.
  mutable std::string run_id_;
};

// Each test has its own registry file, source tree and recorder, but the Docker host is shared.
// Engines are therefore tracked by run id in `ids`, and TearDown checks each of them by container
// name.
class CiRunOnEngine : public vorn_test::GitWorkspaceTest {
 protected:
  void SetUp() override {
    GitWorkspaceTest::SetUp();
    VORN_REQUIRE_DOCKER();
    VORN_REQUIRE_STANDIN_IMAGE();
    ::setenv("VORN_FAKE_DOCKER_LABEL", kTestLabel.c_str(), 1);
    cache_use.owner(kRegistryId);  // the runs' engines mount the machine's cache volume
    // The workflow listens for push, the same event that plan() puts into the invocation.
    vorn_test::spit(files.path() / "source" / ".github" / "workflows" / "ci.yml",
                    "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo hi\n");
    vorn_test::spit(files.path() / "source" / ".vorn-standin-act", "exit=0\n");
    vorn_test::spit(files.path() / "event.json", "{}");
  }
  void TearDown() override {
    // Without Docker nothing can be checked or removed; the lock on the cache volume is then
    // released by the destructor of cache_use.
    if (!vorn_test::docker_answers()) return;
    for (const auto& id : ids) {
      // The names are anchored at both ends so that only this run's two containers match; Docker
      // joins repeated name filters with "or". A leftover fails the test, and is then removed all
      // the same so that it cannot disturb a later run.
      EXPECT_EQ(sh_out("docker ps -aq --filter name=^/vorn-act-" + id + "$ --filter name=^/vorn-shadow-" + id + "$"),
                "")
          << "left behind: " << id;
      vorn_test::shell("docker rm -f -v vorn-act-" + id + " vorn-shadow-" + id + " >/dev/null 2>&1");
    }
    remove_test_objects();
    // Comes after the containers are gone, because Docker refuses to remove a volume that a
    // container still uses.
    cache_use.release();
  }
  // Builds a plan the way the service does, from an engine spec made through the registry actor,
  // but with small limits: 2 GiB of memory and 1 GiB of storage held in memory. The number becomes
  // the run id and so part of the container names, hence each test here uses numbers of its own
  // (41, 42, 45 and 50). The actor must still be running when this is called.
  lc::EnginePlan plan(unsigned n) {
    cfg::EngineConfig small;
    small.memory_gib = 2;
    small.storage = cfg::StorageBacking::Memory;
    small.storage_gib = 1;
    auto backend = std::make_shared<const eng::DockerActBackend>(real);
    auto planned = h.run(rt::engine_spec(*h.actor, backend, small));
    EXPECT_TRUE(planned) << planned.error();
    lc::EnginePlan p;
    // The expectation above does not stop the test, so an empty plan is returned here before the
    // missing value would be used.
    if (!planned) return p;
    const std::string id = run_id(n);
    // Noted before the run starts, so TearDown looks for the containers even when the test stops
    // early at an ASSERT.
    ids.push_back(id);
    // The fields are run id, workspace, candidate sha, payload hash and snapshot hash. The
    // repeated letters only have the right length and tell the three hashes apart; the last
    // argument says that this is not a spare engine.
    p.intent = planned->spec.intent({id, "/home/dev/project", std::string(40, 'a'), std::string(64, 'b'),
                                     std::string(64, 'c')},
                                    false);
    p.act = planned->spec.act;
    p.cache = planned->cache;
    p.source = files.path() / "source";
    p.event = files.path() / "event.json";
    p.invocation.event = "push";
    p.invocation.workflow = ".github/workflows/ci.yml";
    p.invocation.cache_namespace = "0123456789abcdef";
    // Far longer than these runs should need, so that an ending seen by a test comes from the
    // change it made and not from the deadline.
    p.deadline = hae::Deadline::after(std::chrono::minutes(10));
    return p;
  }
  // Drives the whole run to its end and returns its report. The cancellation source is fresh and
  // nobody else holds it, so no test here ends by cancellation. Notes go to the shared recorder,
  // which a test that runs more than one plan must reset itself.
  lc::EngineReport run_plan(lc::EnginePlan p, std::shared_ptr<const eng::ActEngineBackend> backend) {
    return h.run(lc::run_on_engine(std::move(p), recorder, *h.actor, std::move(backend), hae::CancellationSource()));
  }

  ActorHarness h;
  eng::DockerActBackend real{vorn_engine::DockerEngine::from_parts(std::string(VORN_CI_STANDIN_TOOLS) + "/fake-docker", {})};
  vorn_test::TempDir files;
  Recorder recorder;
  std::vector<std::string> ids;
  MachineCacheUse cache_use;
};

// The claim stops holding after the preparation: the verification before
// the listing ends the run, nothing later runs, no outcome is recorded, and
// the engine is still removed.
TEST_F(CiRunOnEngine, AClaimThatStopsHoldingBetweenPhasesEndsTheRun) {
  struct Case {
    const char* name;
    Interfering::Change change;
    std::string end_prefix;
  };
  const Case cases[] = {
      // The ledger refuses the verification of a retired engine.
      {"retired", Interfering::Change::Retired, "execution claim: "},
      // The ledger verifies a record whose execution is already recorded.
      {"execution recorded", Interfering::Change::ExecutionRecorded, "execution claim no longer holds"},
  };
  unsigned n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new recorder, the first case's notes would satisfy the checks of the second.
    recorder = Recorder{};
    auto p = plan(++n);
    // The plan is moved into the run below, so the id is copied out first for the ledger lookup at
    // the end.
    const std::string id = p.intent.run_id;
    auto backend = std::make_shared<const Interfering>(real, *h.actor, c.change);
    auto report = run_plan(std::move(p), backend);
    auto* failed = std::get_if<End::Failed>(&report.end.value);
    ASSERT_TRUE(failed) << recorder.all();
    EXPECT_TRUE(failed->message.starts_with(c.end_prefix)) << failed->message;
    EXPECT_EQ(report.cleanup_error, std::nullopt) << *report.cleanup_error;
    // The engine had been created before the claim was lost, so the report still names it.
    EXPECT_TRUE(report.engine_id);
    EXPECT_TRUE(recorder.noted("engine prepared in ")) << recorder.all();
    EXPECT_TRUE(recorder.listings.empty());
    EXPECT_FALSE(recorder.noted("running act")) << recorder.all();
    // Holds for the retired case too: the run's own clean-up meets an engine that has already been
    // retired and still counts that as a successful removal.
    EXPECT_TRUE(recorder.noted("engine removed in ")) << recorder.all();
    auto r = h.record(id);
    ASSERT_TRUE(r);
    // Both cases end in the same state by different ways: one engine was retired in the middle of
    // the run, the other by the run's closing clean-up.
    EXPECT_EQ(r->state, vr::ActEngineState::Terminal);
  }
}

// The engine is changed in Docker between phases (its process limit
// raised): the re-inspection before the listing ends the run with the
// observation's refusal, nothing later runs, and the clean-up, which cannot
// remove an engine that no longer matches its intent, stops it and keeps
// its record for recovery, and says so in the run's log.
TEST_F(CiRunOnEngine, AnEngineChangedBetweenPhasesEndsTheRunAndIsStopped) {
  auto p = plan(45);
  const std::string id = p.intent.run_id;
  auto backend = std::make_shared<const Interfering>(real, *h.actor, Interfering::Change::PidsRaised);
  auto report = run_plan(std::move(p), backend);
  auto* failed = std::get_if<End::Failed>(&report.end.value);
  ASSERT_TRUE(failed) << recorder.all();
  // Compared in full, unlike the prefixes of the claim test: the refusal reaches the report with
  // nothing added.
  EXPECT_EQ(failed->message, ae::observe::kRefusal);
  EXPECT_TRUE(recorder.noted("engine prepared in ")) << recorder.all();
  EXPECT_TRUE(recorder.listings.empty());
  EXPECT_FALSE(recorder.noted("running act")) << recorder.all();
  ASSERT_TRUE(report.cleanup_error);
  // The two parts tell both halves of the story: the removal was refused for the same mismatch
  // that ended the run, and the engine was then stopped instead.
  EXPECT_EQ(*report.cleanup_error,
            std::string(ae::observe::kRefusal) + "; " + std::string(vorn_service::ci::act_runtime::kStoppedForRecovery));
  EXPECT_TRUE(recorder.noted("engine not removed: " + *report.cleanup_error)) << recorder.all();
  // Not Terminal: the record stays open, so that recovery can still find the engine.
  EXPECT_EQ(h.record(id)->state, vr::ActEngineState::CleanupRequired);
  // Stopped, engine and shadow alike, and still there for recovery.
  for (const std::string& name : {"vorn-act-" + id, "vorn-shadow-" + id})
    EXPECT_EQ(sh_out("docker container inspect --format '{{.State.Running}}' " + name), "false\n") << name;
  // Removed by hand because staying behind is the right result here, while TearDown fails on any
  // container of a run listed in `ids`.
  vorn_test::shell("docker rm -f -v vorn-shadow-" + id + " vorn-act-" + id + " >/dev/null 2>&1");
}

// A registry that cannot be reached at the start: no engine, no note.
TEST_F(CiRunOnEngine, ARegistryNotReachableAtTheStartFailsWithoutAnEngine) {
  auto p = plan(50);
  // The actor is stopped only after planning, since plan() needs it to build the spec. The run is
  // thus the first to find the registry gone.
  h.run(h.actor->stop());
  auto report = run_plan(std::move(p), std::make_shared<const eng::DockerActBackend>(real));
  auto* failed = std::get_if<End::Failed>(&report.end.value);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->message.starts_with("registry: ")) << failed->message;
  EXPECT_EQ(report.engine_id, std::nullopt);
  EXPECT_EQ(report.cleanup_error, std::nullopt);
  EXPECT_TRUE(recorder.notes.empty()) << recorder.all();
}

// An engine held under another execution claim is never marked for removal
// by someone else's clean-up.
TEST(CiEngineCleanup, AnEngineHeldByAnotherClaimIsLeftToItsHolder) {
  ActorHarness h;
  auto i = intent(kMemoryLimits, 60);
  auto o = observation(i);
  // The ledger steps go in the order begin, register, claim, each dated one second after the one
  // before, and each must succeed for the claim to be in place.
  ASSERT_TRUE(h.send(reg::BeginEngine{i}));
  ASSERT_TRUE(h.send(reg::RegisterEngine{i.run_id, o, i.created_at + 1}));
  const std::string holder = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  ASSERT_TRUE(h.send(reg::ClaimExecution{i, o, holder, i.created_at + 2}));
  const eng::DockerActBackend backend{vorn_engine::DockerEngine::docker()};
  auto clock = std::make_shared<lc::Clock>(i.created_at);
  // Tries a clean-up with a different claim and one with no claim at all. Both must be refused
  // with the same message, so lacking a token gives no more right to the engine than holding the
  // wrong one.
  for (std::optional<std::string> token : {std::optional<std::string>("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"), std::optional<std::string>()}) {
    auto cleaned = h.run(lc::cleanup(*h.actor, std::make_shared<const eng::DockerActBackend>(backend),
                                     std::string(kRegistryId), i.run_id, token, vr::ActRunOutcome::Failed, clock));
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error(), "engine " + i.engine_name() +
                                   " is held by another execution claim; it is left to its holder or to start-up "
                                   "recovery");
    // Still Registered after each attempt: the refusal comes before anything is written, so the
    // real holder finds its record as it left it.
    EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::Registered);
  }
}

// The value given to the clock is a lower bound. A bound in the future is returned as it is, while
// one in the past gives way to the system time.
TEST(CiRunClock, NeverGoesBackAndDurationsHaveOneDecimal) {
  lc::Clock ahead(4102444800.0);  // 2100
  EXPECT_EQ(ahead.now(), 4102444800.0);
  lc::Clock behind(0);
  const double first = behind.now();
  EXPECT_GT(first, 1.7e9);
  EXPECT_GE(behind.now(), first);
  // NaN compares false with everything, so it could spoil a lower bound without notice; the clock
  // must fall back to the system time.
  lc::Clock unknown(std::nan(""));
  EXPECT_GT(unknown.now(), 1.7e9);
  // 12345 ms is 12.345 s, shown as 12.3s; zero keeps its decimal as well.
  EXPECT_EQ(lc::duration_text(std::chrono::milliseconds(12345)), "12.3s");
  EXPECT_EQ(lc::duration_text(std::chrono::milliseconds(0)), "0.0s");
}

TEST(CiRunOutcome, EndsMapToLedgerOutcomes) {
  EXPECT_EQ(lc::outcome_of(End{End::Exited{0}}), vr::ActRunOutcome::Passed);
  EXPECT_EQ(lc::outcome_of(End{End::Exited{2}}), vr::ActRunOutcome::Failed);
  // A timeout is recorded as a failure, the same as a non-zero exit; only a cancellation has an
  // outcome of its own here.
  EXPECT_EQ(lc::outcome_of(End{End::TimedOut{}}), vr::ActRunOutcome::Failed);
  EXPECT_EQ(lc::outcome_of(End{End::Failed{"x"}}), vr::ActRunOutcome::Failed);
  EXPECT_EQ(lc::outcome_of(End{End::Cancelled{}}), vr::ActRunOutcome::Cancelled);

  vorn_service::ci::wire::RunRecord r;
  lc::record_engine_report(r, lc::EngineReport{End{End::Exited{2}}, std::nullopt, std::nullopt, std::string(64, 'f')});
  EXPECT_EQ(r.act_exit_code, 2);
  EXPECT_EQ(r.cleanup, "removed");
  EXPECT_EQ(r.engine_id, std::string(64, 'f'));
  // The same record is used again on purpose: a cancelled run has neither exit code nor engine id,
  // so the 2 and the id stored by the first report must be cleared and not left standing.
  lc::record_engine_report(r, lc::EngineReport{End{End::Cancelled{}}, std::nullopt, std::string("gone"), std::nullopt});
  EXPECT_EQ(r.act_exit_code, std::nullopt);
  EXPECT_EQ(r.cleanup, "failed: gone");
  EXPECT_EQ(r.engine_id, std::nullopt);
}

TEST(CiEngineSpec, IntentCarriesTheRunIdentityAndThePins) {
  rt::EngineSpec spec;
  // The two hashes differ so that the check on act_image_digest shows which one is used: the
  // first, with "sha256:" put in front.
  spec.act = eng::ActRelease{"https://h/x", std::string(64, '1'), std::string(64, '2')};
  spec.engine_image_digest = "sha256:" + std::string(64, '3');
  spec.runner_image_digest = "sha256:" + std::string(64, '4');
  auto profile = ae::cache::creation_profile_with_cache(kMemoryLimits, std::nullopt);
  ASSERT_TRUE(profile);
  spec.profile = *profile;
  const auto i = spec.intent({"run-1", "/w", "sha", "payload", "tree"}, true);
  EXPECT_EQ(i.run_id, "run-1");
  EXPECT_EQ(i.workspace, "/w");
  EXPECT_EQ(i.candidate_sha, "sha");
  EXPECT_EQ(i.payload_sha256, "payload");
  EXPECT_EQ(i.snapshot_sha256, "tree");
  // The spec built above holds no version, so this value comes from elsewhere and has to be
  // changed here together with its source.
  EXPECT_EQ(i.act_version, "0.2.89-quor.2");
  EXPECT_EQ(i.act_image_digest, "sha256:" + std::string(64, '1'));
  EXPECT_EQ(i.engine_image_digest, spec.engine_image_digest);
  EXPECT_EQ(i.runner_image_digest, spec.runner_image_digest);
  EXPECT_EQ(i.creation_profile, spec.profile);
  EXPECT_TRUE(i.spare);
  // The caller gives no time; the intent is stamped when it is made, in seconds since 1970.
  EXPECT_GT(i.created_at, 1.7e9);
  EXPECT_FALSE(spec.intent({"run-1", "/w", "sha", "payload", "tree"}, false).spare);
}

}  // namespace
