// The CI runtime in-process: hundreds of concurrent submissions against the
// scheduler's coalescing, the dashboard's sign-in link once a dashboard is
// attached, and the widget's automatic start through a stub service manager
// that records its arguments.

#include "vorn_service/ci/runtime.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "staged_submission.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::runtime {
namespace {

using namespace std::chrono_literals;
using A = wire::RunnerAction;

using vorn_test::read_file;

// A dashboard under the test's control: it hands out predictable tokens, keeps them for comparison
// with the link, and can be told to fail.
class FakeDashboard final : public Dashboard {
 public:
  std::string base_url() const override { return "http://127.0.0.1:7070"; }
  // The failure flag is read before anything is stored, so a failing grant adds no token and
  // `tokens.back()` stays the last one granted.
  Async<std::expected<std::string, std::string>> grant() override {
    if (fail) co_return std::unexpected(std::string("secure random unavailable"));
    // The letter is chosen from the count before the push: the first token is 64 times `a`, the
    // second 64 times `b`, and the seventh is `a` again. Neighbouring grants therefore differ, and
    // a link built from a stale token would not match.
    tokens.push_back(std::string(64, static_cast<char>('a' + tokens.size() % 6)));
    co_return tokens.back();
  }
  std::vector<std::string> tokens;
  bool fail = false;
};

// Starts a runtime over a temporary state directory for each test. Derived fixtures prepare files,
// the backend or the environment first and then call this SetUp, because the runtime takes all of
// these in at its start.
class CiRuntimeInProcess : public engine_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // code would go on and use `rt` although its preparation had failed.
    if (HasFatalFailure()) return;
    // The directory and the backend come in as parameters, which are copied into the coroutine
    // frame, so the body does not depend on the lambda object or on captures staying alive.
    runtime = rt->block_on([](std::filesystem::path dir, std::shared_ptr<const engine::ActEngineBackend> b) -> Async<CiRuntime> {
      co_return CiRuntime::start(dir, std::nullopt, b, 4);
    }(state.path(), backend));
  }
  void TearDown() override {
    // The order matters: the CI runtime was started on `rt`, so it is released while `rt` still
    // exists.
    runtime.reset();
    rt.reset();
  }
  // Requests made with the same character share a key and coalesce; different characters give
  // different keys. The workspace and workflow are the same for all of them.
  wire::SubmitRequest staged(char sha) {
    return test_records::staged_submission(state.path(), "/w", ".github/workflows/ci.yml", sha);
  }

  // Usable before SetUp has run, since it is built with the fixture; derived fixtures write into
  // it ahead of the runtime's start.
  vorn_test::TempDir state;
  // The engine backend the runtime is started with; a fixture may set it
  // before SetUp.
  std::shared_ptr<const engine::ActEngineBackend> backend;
  // Empty until SetUp has started it, and emptied again in TearDown, so test bodies may
  // dereference it but code in a derived fixture must first call the SetUp of this class.
  std::optional<CiRuntime> runtime;
};

// Sends 320 submissions for 16 keys at once and checks the outcome from three sides: the replies,
// the listing and the staging directory.
TEST_F(CiRuntimeInProcess, HundredsOfConcurrentSubmissionsCoalesceIntoOneRunPerKey) {
  // Draining comes first so that the runs stay queued. If some were dispatched midway, later
  // submissions might find no queued run to join, and the queue positions and the queued count
  // below would not be fixed.
  ASSERT_TRUE(run(runtime->runners(A{A::Drain{}})));
  constexpr int kKeys = 16, kEach = 20;
  std::vector<wire::SubmitRequest> requests;
  // The index wraps at 16, so requests 0, 16, 32 and so on all carry `0`, and each of the 16
  // digits is used 20 times. Neighbouring requests have different keys, which mixes the keys in
  // flight.
  for (int i = 0; i < kKeys * kEach; ++i) requests.push_back(staged("0123456789abcdef"[i % kKeys]));
  // All tasks are spawned before the first join, so the submissions overlap instead of running one
  // by one. The runtime is passed by value; the listing further down goes through the original and
  // still sees the runs, as both share their state.
  auto replies = run([](CiRuntime r, std::vector<wire::SubmitRequest> all) -> Async<std::vector<CiResult<reply::SubmitReply>>> {
    ae::TaskGroup<CiResult<reply::SubmitReply>> group;
    for (auto& s : all) group.spawn(r.submit(std::move(s)));
    std::vector<CiResult<reply::SubmitReply>> out;
    for (;;) {
      // There are three layers here: an empty `next` means the group has no tasks left, the level
      // inside it tells whether the task itself ended properly, and the innermost result is the
      // reply or error of the submission.
      auto next = co_await group.join_next();
      if (!next) co_return out;
      if (next->has_value()) out.push_back(std::move(**next));
      else out.push_back(std::unexpected(CiError::internal("the submission task failed")));
    }
  }(*runtime, std::move(requests)));
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kKeys * kEach));
  std::set<std::string> runs;
  std::set<std::uint64_t> positions;
  for (const auto& r : replies) {
    ASSERT_TRUE(r) << r.error().message;
    runs.insert(r->run);
    // Positions are taken from the replies that opened a run; a coalesced reply joined a run whose
    // place is already counted. The dereference also relies on a new run in a drained queue having
    // a position.
    if (!r->coalesced) positions.insert(*r->queue_position);
  }
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(positions.size(), static_cast<std::size_t>(kKeys));  // each its own place
  // Sixteen distinct unsigned positions with a maximum of 15 can only be 0 to 15, so this line
  // together with the size check proves that there are no gaps.
  EXPECT_EQ(*positions.rbegin(), kKeys - 1u);
  // The limit of 500 is well above the 16 expected runs, so surplus runs would appear in the
  // listing instead of being cut off.
  auto listed = runtime->list(std::nullopt, std::nullopt, 500);
  ASSERT_EQ(listed.runs.size(), static_cast<std::size_t>(kKeys));
  // The count includes the submission that opened the run: 1 plus 19 coalesced ones makes 20.
  for (const auto& v : listed.runs) EXPECT_EQ(v.record.submitters, static_cast<std::uint32_t>(kEach));
  EXPECT_EQ(listed.runners.queued, static_cast<std::uint64_t>(kKeys));
  // Coalesced submissions had staged files too. An empty root shows that theirs were cleared away
  // as well as those of the 16 that opened runs.
  EXPECT_TRUE(std::filesystem::is_empty(store::staging_root(state.path())));
}

// A finished run in the store before the runtime starts: its log, written
// without a writer, has no index.
class LoadedRunLog : public CiRuntimeInProcess {
 protected:
  static constexpr std::uint64_t kRecords = 1000;
  void SetUp() override {
    auto store = store::Store::open(state.path());
    ASSERT_TRUE(store);
    wire::RunRecord r;
    r.id = id;
    r.state = wire::RunState::Done;
    // States the same number as the lines written below, so the record and its log file agree when
    // the runtime loads them.
    r.log_records = kRecords;
    ASSERT_TRUE(store->save_run(r));
    std::string lines;
    // Sequence numbers start at 1, which lets a query with `after` set to 0 mean the whole log.
    for (std::uint64_t seq = 1; seq <= kRecords; ++seq)
      lines += model::to_compact(model::LogRecord{seq, "stdout", std::string("build"), std::nullopt,
                                                  "line " + std::to_string(seq)}) + "\n";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The log is thus complete before the runtime starts.
    std::ofstream(store->log_path(id), std::ios::binary) << lines;
    // Called last, since the runtime must find the finished run on disk when it starts.
    CiRuntimeInProcess::SetUp();
  }
  // Returns a copy made under the lock, so the caller can compare it later while the runtime goes
  // on. `at` throws if the run was not loaded, which fails the test instead of adding an empty
  // run.
  std::vector<store::LogIndexEntry> index() {
    auto guard = runtime->lock();
    return runtime->state().runs.at(id).log_index;
  }
  const std::string id = "00000000-0000-4000-8000-00000000abcd";
};

// Paging a loaded run builds its index as it goes, and the pages read from
// it still give every record exactly once.
TEST_F(LoadedRunLog, PagingBuildsTheIndexAndGivesEachRecordOnce) {
  // Confirms the starting point: without it, an index already built at load would make the later
  // check meaningless.
  EXPECT_TRUE(index().empty());
  std::vector<std::uint64_t> seen;
  std::uint64_t next = 0;
  // The bound ends the test if `more` never turns false. With full pages, 1000 records at 70 a
  // page need 15 rounds: 14 pages give 980 and the last one 20.
  for (int page = 0; page < 100; ++page) {
    store::LogQuery q;
    q.after = next;
    q.limit = 70;
    auto got = run(runtime->logs(id, q));
    ASSERT_TRUE(got);
    for (const auto& r : got->records) seen.push_back(r.seq);
    // The returned cursor goes unchanged into the next query's `after`, which excludes the record
    // it names. Advancing it by one here would skip a record at every page border.
    next = got->next_seq;
    if (!got->more) break;
  }
  ASSERT_EQ(seen.size(), kRecords);
  // Position k must hold sequence k + 1, which catches a gap, a repeat or a wrong order that the
  // size check alone could miss.
  for (std::uint64_t k = 0; k < kRecords; ++k) ASSERT_EQ(seen[k], k + 1);
  const auto built = index();
  // Division rounded up: one entry for each started block of records. With an interval of 300, for
  // example, 1000 records would give (1000 + 299) / 300 = 4 entries, the last for a partial block.
  ASSERT_EQ(built.size(), (kRecords + store::kLogIndexEvery - 1) / store::kLogIndexEvery);
  // Reads the files through a store of its own, so the offsets are tested against the log on disk
  // and not against the runtime that produced them.
  auto store = store::Store::open(state.path());
  for (const auto& e : built) {
    store::LogQuery q;
    // As `after` is exclusive, one less than the entry's number asks for that very record. An
    // offset that points past it would return a later record or none.
    q.after = e.seq - 1;
    q.limit = 1;
    const auto at = store->read_log(id, e.offset, q);
    ASSERT_EQ(at.records.size(), 1u);
    EXPECT_EQ(at.records[0].seq, e.seq);
  }
  // A second pass adds nothing.
  (void)run(runtime->logs(id, store::LogQuery{}));
  EXPECT_EQ(index(), built);
}

// Walks a table of paths through the sign-in grant, then lets the dashboard fail. Accepted paths
// must come back percent-encoded in the link; refused ones give one fixed message.
TEST_F(CiRuntimeInProcess, TheSignInLinkOnceADashboardIsAttached) {
  auto dashboard = std::make_shared<FakeDashboard>();
  runtime->attach_ui(dashboard);
  // Had the second dashboard replaced the first, `dashboard->tokens` would stay empty and the
  // checks in the loop would fail.
  runtime->attach_ui(std::make_shared<FakeDashboard>());  // the first stays
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> next;  // none: refused
  };
  // In the encoded case `?`, `=`, `&`, `#` and `%` become %3F, %3D, %26, %23 and %25 while slashes
  // stay, so the whole path remains one query value. The length limit counts the leading slash: 1
  // + 255 = 256 characters pass and 257 are refused. A path starting with two slashes is refused
  // because a URL reads what follows as a host.
  const Case cases[] = {
      {std::nullopt, "/"},
      {"/", "/"},
      {"/ci/runs/a?x=1&y#z%", "/ci/runs/a%3Fx%3D1%26y%23z%25"},
      {"/a b", std::nullopt},
      {"/" + std::string(255, 'a'), "/" + std::string(255, 'a')},
      {"/" + std::string(256, 'a'), std::nullopt},
      {"//evil.example", std::nullopt},
      {"relative", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto granted = run(runtime->ui_grant(c.path));
    if (!c.next) {
      // Dereferencing the path is valid here: the one case without a path expects a link and does
      // not enter this branch.
      ASSERT_FALSE(granted) << *c.path;
      EXPECT_EQ(granted.error().message, "path must be a local dashboard path");
      continue;
    }
    ASSERT_TRUE(granted) << granted.error().message;
    ASSERT_FALSE(dashboard->tokens.empty());
    EXPECT_EQ(dashboard->tokens.back().size(), 64u);
    // Each accepted case adds one token, so the last in the list belongs to this link.
    EXPECT_EQ(granted->url, "http://127.0.0.1:7070/auth?token=" + dashboard->tokens.back() + "&next=" + *c.next);
  }
  // Set after the table, and tried with no path, which the first case showed to be accepted. The
  // error can then only come from the grant, whose text must arrive unchanged.
  dashboard->fail = true;
  auto failed = run(runtime->ui_grant(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "internal");
  EXPECT_EQ(failed.error().message, "secure random unavailable");
}

// The real Docker backend with the machine's cache volume under a name of
// this test, so that clearing it never touches the volume that engines of
// other runs on this host share.
class RenamedCacheBackend final : public engine::ActEngineBackend {
 public:
  explicit RenamedCacheBackend(std::string name) : name_(std::move(name)) {}
  Async<engine::Result<void>> ensure_engine_image() const override { return docker_.ensure_engine_image(); }
  Async<engine::Result<limits::HostResources>> host_resources() const override { return docker_.host_resources(); }
  // The volume arrives by value, so the new name is put into this copy and the caller's
  // description keeps the machine's name.
  Async<engine::Result<void>> ensure_cache(engine::CacheVolume volume) const override {
    volume.name = mapped(volume.name);
    return docker_.ensure_cache(std::move(volume));
  }
  Async<engine::Result<vorn_registry::ActEngineObservation>> create(registry_api::RegistryActor actor,
                                                                    vorn_registry::ActEngineIntent intent,
                                                                    std::string registry_id,
                                                                    double requested_at) const override {
    return docker_.create(std::move(actor), std::move(intent), std::move(registry_id), requested_at);
  }
  Async<engine::Result<void>> retire(registry_api::RegistryActor actor, std::string registry_id,
                                     vorn_registry::ActEngineRecord record,
                                     std::chrono::nanoseconds budget) const override {
    return docker_.retire(std::move(actor), std::move(registry_id), std::move(record), budget);
  }
  Async<engine::Result<vorn_registry::ActEngineObservation>> reinspect(vorn_registry::ActEngineIntent intent,
                                                                       std::string registry_id,
                                                                       std::string engine_id) const override {
    return docker_.reinspect(std::move(intent), std::move(registry_id), std::move(engine_id));
  }
  Async<engine::Result<std::optional<std::uint64_t>>> cache_bytes(std::string volume) const override {
    return docker_.cache_bytes(mapped(volume));
  }
  // The mapping is essential here: forwarding the name unchanged would delete the volume shared on
  // this host.
  Async<engine::Result<void>> remove_cache(std::string volume) const override {
    return docker_.remove_cache(mapped(volume));
  }
  // Asks for the users of the test's volume, so containers that mount the shared one cannot cause
  // a refusal in the test.
  Async<engine::Result<std::vector<std::string>>> cache_users(std::string volume) const override {
    return docker_.cache_users(mapped(volume));
  }
  Async<engine::Result<void>> prepare_engine(std::string container,
                                             std::optional<engine::ActRelease> act) const override {
    return docker_.prepare_engine(std::move(container), std::move(act));
  }
  Async<engine::Result<void>> prepare_run(std::string container, std::filesystem::path snapshot,
                                          std::filesystem::path event) const override {
    return docker_.prepare_run(std::move(container), std::move(snapshot), std::move(event));
  }
  Async<engine::Result<std::string>> list(std::string container, std::string workflow) const override {
    return docker_.list(std::move(container), std::move(workflow));
  }
  Async<engine::Result<engine::ExecEnd>> execute(std::string container, engine::ActInvocation invocation,
                                                 std::chrono::nanoseconds limit, ae::CancellationToken cancel,
                                                 ae::Sender<engine::EngineLine> lines) const override {
    return docker_.execute(std::move(container), std::move(invocation), limit, std::move(cancel), std::move(lines));
  }
  Async<engine::Result<storage::StorageUsage>> storage_usage(std::string container) const override {
    return docker_.storage_usage(std::move(container));
  }
  Async<engine::Result<void>> save_toolcache(std::string container) const override {
    return docker_.save_toolcache(std::move(container));
  }

 private:
  // Replaces exactly the machine's cache name and passes other names through. The replacement
  // happens below the runtime, so replies still show the name the runtime uses.
  std::string mapped(const std::string& volume) const { return volume == engine::kCacheVolumeName ? name_ : volume; }
  std::string name_;
  engine::DockerActBackend docker_{vorn_engine::DockerEngine::docker()};
};

class RunnerCache : public CiRuntimeInProcess {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    VORN_REQUIRE_STANDIN_IMAGE();  // the size is measured by a du container of the engine image
    // Must be set before the base SetUp, which hands the backend to the runtime; set later, it
    // would have no effect.
    backend = std::make_shared<RenamedCacheBackend>(volume);
    CiRuntimeInProcess::SetUp();
  }
  void TearDown() override {
    CiRuntimeInProcess::TearDown();
    // GoogleTest calls TearDown even when SetUp was skipped or failed, so Docker may be absent
    // here. The runtime is already gone at this point and cannot use the objects being removed.
    if (vorn_test::docker_answers()) engine_test::remove_test_objects();
  }
  CiResult<reply::RunnersReply> runners(A action) { return run(runtime->runners(std::move(action))); }
  // `docker volume inspect` exits with 0 for an existing volume and does not create a missing one,
  // so asking does not change the answer.
  bool volume_exists() { return vorn_test::shell("docker volume inspect " + volume + " >/dev/null 2>&1") == 0; }
  // A run in the scheduler's running set, as dispatch leaves one while its
  // task executes.
  void executing(const std::string& id) {
    auto guard = runtime->lock();
    auto& scheduler = runtime->state().scheduler;
    (void)scheduler.submit(wire::RunKey{}, id);
    // Admission must return this run and nothing else, so the helper needs a free slot and no
    // other queued run. The assertion leaves only this helper, not the calling test.
    ASSERT_EQ(scheduler.admit(), std::vector<std::string>{id});
  }
  void finished(const std::string& id) {
    auto guard = runtime->lock();
    runtime->state().scheduler.finish(id);
  }
  const std::string volume = engine_test::kTestPrefix + "-machine-cache";
};

// Follows one volume through its life: absent, filled and measured, kept while a run executes,
// kept while a container mounts it, and finally removed.
TEST_F(RunnerCache, UsageAndClearingOfTheRealVolumeWaitForRunningRuns) {
  auto absent = runners(A{A::CacheUsage{}});
  ASSERT_TRUE(absent) << absent.error().message;
  // A missing volume is reported without a size, not as zero bytes. The name is the machine's,
  // although the backend looked for the test's volume.
  EXPECT_EQ(absent->cache, (reply::CacheUsage{"vorn-ci-cache-v1", std::nullopt}));

  ASSERT_EQ(vorn_test::shell("docker volume create --label " + engine_test::kTestLabel + " " + volume +
                             " >/dev/null && docker run --rm --network none -v " + volume + ":/c " +
                             vorn_test::test_image() + " sh -c 'head -c 1048576 /dev/zero > /c/blob'"),
            0);
  auto measured = runners(A{A::CacheUsage{}});
  ASSERT_TRUE(measured) << measured.error().message;
  ASSERT_TRUE(measured->cache && measured->cache->bytes);
  EXPECT_GE(*measured->cache->bytes, 1048576u);
  // The blob is exactly 1 MiB. The extra 64 KiB allow for what `du` counts beyond it, such as the
  // directory itself, and still expose a wrong unit.
  EXPECT_LT(*measured->cache->bytes, 1048576u + 65536u);
  EXPECT_EQ(measured->runners.running, 0u);

  // This run exists in the scheduler alone, with no container behind it, so the refusal can only
  // come from the running set.
  executing("r1");
  auto refused = runners(A{A::ClearCache{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "refused");
  EXPECT_EQ(refused.error().message, "runs are executing; let them finish or cancel them, then clear the cache");
  EXPECT_TRUE(volume_exists());

  finished("r1");
  // A container of another daemon that mounts the volume, stopped or not,
  // keeps it: the clearing is refused, says why, and admits runs again.
  const std::string user = engine_test::kTestPrefix + "-cache-user";
  ASSERT_EQ(vorn_test::shell("docker container create --label " + engine_test::kTestLabel + " --name " + user +
                             " --network none -v " + volume + ":/c " + vorn_test::test_image() + " true >/dev/null"),
            0);
  auto in_use = runners(A{A::ClearCache{}});
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().code, "refused");
  EXPECT_EQ(in_use.error().message, "the CI cache is in use by 1 container on this machine (\"" + user +
                                        "\"); let the engines that use it end, then clear the cache");
  EXPECT_TRUE(volume_exists());
  EXPECT_FALSE(runtime->state().clearing);
  // The container was created and not started, yet it holds the volume until it is removed; the
  // last clearing depends on this step.
  ASSERT_EQ(vorn_test::shell("docker container rm " + user + " >/dev/null"), 0);

  auto cleared = runners(A{A::ClearCache{}});
  ASSERT_TRUE(cleared) << cleared.error().message;
  // The reply equals the one given before the volume was created: cleared and absent look the
  // same.
  EXPECT_EQ(cleared->cache, (reply::CacheUsage{"vorn-ci-cache-v1", std::nullopt}));
  EXPECT_FALSE(volume_exists());
}

// A stub `systemctl` first on PATH, writing one line per call.
class WidgetLaunch : public CiRuntimeInProcess {
 protected:
  void SetUp() override {
    const auto stub = bin.path() / "systemctl";
    // The arguments are joined with spaces and appended, so the file collects the calls of the
    // whole test. The exit status is 0 unless `STUB_EXIT` is set in the environment.
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" >> '" << calls().string() << "'\nexit ${STUB_EXIT:-0}\n";
    // Execute permission is needed for the PATH search to take the stub; without it a real
    // `systemctl` further along could be run.
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    // `getenv` returns null for an unset variable, and a string must not be built from null.
    saved_path = old ? old : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    // The environment is changed before the runtime starts, since `setenv` must not race with
    // other threads reading it. TearDown keeps the mirrored order.
    CiRuntimeInProcess::SetUp();
  }
  void TearDown() override {
    CiRuntimeInProcess::TearDown();
    ::setenv("PATH", saved_path.c_str(), 1);
  }
  std::filesystem::path calls() const { return bin.path() / "calls"; }
  // The launch is not awaited by the caller, so the call log is read after a pause. The result
  // covers all calls since SetUp, and is empty when the stub was never run. A start that came
  // later than 300 ms would escape a check for an empty log.
  std::string calls_after_a_moment() {
    std::this_thread::sleep_for(300ms);
    return read_file(calls());
  }
  vorn_test::TempDir bin;
  std::string saved_path;
};

TEST_F(WidgetLaunch, NothingStartsWithoutADashboardOrInNeverMode) {
  runtime->maybe_launch_widget(true);
  EXPECT_EQ(calls_after_a_moment(), "");
  runtime->attach_ui(std::make_shared<FakeDashboard>());
  // Configured after attaching, so the second half differs from the first in having a dashboard:
  // what holds the start back now is the mode.
  runtime->configure_widget({config::AutoLaunch::Never, {}});
  runtime->maybe_launch_widget(true);
  EXPECT_EQ(calls_after_a_moment(), "");
}

TEST_F(WidgetLaunch, OnActivityStartsTheUserUnitOnceWithinTenSeconds) {
  runtime->attach_ui(std::make_shared<FakeDashboard>());
  runtime->configure_widget({config::AutoLaunch::OnActivity, {}});
  runtime->maybe_launch_widget(false);
  EXPECT_EQ(calls_after_a_moment(), "");
  ASSERT_TRUE(run(runtime->submit(staged('a'))));  // a submission is activity
  EXPECT_EQ(calls_after_a_moment(), "--user start vorn-widget.service\n");
  // A different character gives a new key, so this is a fresh run and not a coalesced one. The log
  // must still hold the single earlier line; the pauses of 300 ms keep both submissions well
  // inside the ten seconds.
  ASSERT_TRUE(run(runtime->submit(staged('c'))));
  EXPECT_EQ(calls_after_a_moment(), "--user start vorn-widget.service\n");
}

TEST_F(WidgetLaunch, ADismissalStopsAutomaticStartsUntilTheWidgetGreetsAgain) {
  // No mode is configured in this test, so the runtime's initial widget settings apply.
  runtime->attach_ui(std::make_shared<FakeDashboard>());
  (void)runtime->widget_dismiss("s1");
  runtime->maybe_launch_widget(false);
  EXPECT_EQ(calls_after_a_moment(), "");
  (void)runtime->widget_hello(1, "s1", true);
  runtime->maybe_launch_widget(false);
  EXPECT_EQ(calls_after_a_moment(), "");  // connected: nothing to start
}

}  // namespace
}  // namespace vorn_service::ci::runtime
