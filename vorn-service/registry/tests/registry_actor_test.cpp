/*
 * Exercises the task that owns an open registry and runs queued commands on it one after another,
 * together with the handle callers use to reach it. The fixture seeds a registry file with ten
 * resources, moves the registry into the actor's task, and keeps both the handle and a raw sender
 * into the same channel. Most cases call the handle and then read the SQLite file directly to see
 * what was committed; the raw sender carries handmade bodies that block, measure or throw. The
 * actor ends on Stop, on a throwing body, or once the senders are gone, and its task must be
 * joined before the file is opened for writing again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "registry_test_support.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace ae = hosket_api::async_engine;
namespace vr = vorn_registry;
namespace ex = vorn_service::executors;
using registry_test::column;
using registry_test::kRegistryId;
using registry_test::resource;
using registry_test::use_of;
using vorn_service::Error;
using vorn_service::registry_actor::BodyEnv;
using vorn_service::registry_actor::DbCommand;
using vorn_service::registry_actor::DbOp;
using vorn_service::registry_actor::WallClock;
using vorn_service::registry_api::EventEntry;
using vorn_service::registry_api::ManagedObject;
using vorn_service::registry_api::RegistryActor;
using vorn_service::registry_api::Reply;

// These four repeat the id, name, generation and workspace of rows that SetUp writes, so keep both
// places in step. The first and third are retired there, the other two are active.
const ManagedObject kOk{"setup-container:ok", "vorn-setup-ok", "g1", "/w"};
const ManagedObject kLive{"setup-container:live", "vorn-setup-live", "g1", "/w"};
const ManagedObject kGcVolume{"manifest-volume:gc", "vorn-v-spec-gc", "g1", "/w"};
const ManagedObject kDurable{"manifest-volume:keep", "vorn-v-stack-keep", "g1", "/w"};

// Compares the whole registry error, not just its alternative. Any other error, such as a closed
// actor, gives false without touching the null pointer.
bool is_registry_error(const Error& e, const vr::Error& want) {
  auto* r = e.get<Error::Registry>();
  return r && r->error == want;
}

// A runtime, a registry file with a few rows, and the actor serving it.
class RegistryActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
    auto reg = vr::Registry::create_writer(path(), kRegistryId);
    ASSERT_TRUE(reg) << reg.error().display();
    // Five rows with uses and five images without any make ten resources, eight of them active.
    // Many counts below rest on these numbers.
    registry_test::write(*reg, [](vr::Immediate& im) {
      auto rows = std::vector<vr::Resource>{
          resource("setup-container:ok", "vorn-setup-ok", vr::ResourceState::Retired),
          resource("setup-container:live", "vorn-setup-live", vr::ResourceState::Active),
          resource("setup-container:bare", "vorn-setup-bare", vr::ResourceState::Active, vr::ResourceKind::Container,
                   "setup", "/bare"),
          resource("manifest-volume:gc", "vorn-v-spec-gc", vr::ResourceState::Retired, vr::ResourceKind::Volume, "app",
                   "/w", vr::ResourceScope::Spec),
          resource("manifest-volume:keep", "vorn-v-stack-keep", vr::ResourceState::Active, vr::ResourceKind::Volume,
                   "app", "/w", vr::ResourceScope::Stack),
      };
      for (const auto& r : rows) {
        ASSERT_TRUE(im.put_resource(r));
        ASSERT_TRUE(im.put_resource_use(use_of(r)));
      }
      // The images get no use rows, yet their workspace still counts them among its images in the
      // reconcile preview.
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(im.put_resource(resource("setup-image:" + std::to_string(i), "img" + std::to_string(i),
                                             vr::ResourceState::Active, vr::ResourceKind::Image)));
    });
    start(std::move(*reg), nullptr);
  }
  void start(vr::Registry reg, WallClock clock,
             std::chrono::milliseconds cache_quiet = vorn_service::registry_actor::kCacheQuiet) {
    // The tests about a full channel count on sixteen waiting places, so a change of the capacity
    // has to be followed there.
    auto ch = ae::channel<DbCommand>(vorn_service::registry_actor::kChannelCapacity);
    // Copied before the original is moved into the handle on the next line. Both senders feed one
    // channel, and the actor sees it as open while either is alive.
    raw.emplace(ch.first);
    actor.emplace(std::move(ch.first));
    // From here the task owns the registry; tests reach this connection only from inside a command
    // body.
    task.emplace(rt->spawn(vorn_service::registry_actor::registry_actor(std::move(reg), std::move(ch.second), clock,
                                                                        cache_quiet)));
  }
  // Stops the actor and serves the same file again with another clock.
  void restart(WallClock clock,
               std::chrono::milliseconds cache_quiet = vorn_service::registry_actor::kCacheQuiet) {
    // Stop and join must both finish before the file is reopened, because the running actor holds
    // the writer lock. start() then replaces the senders and the finished task.
    run(actor->stop());
    run(task->join());
    auto reg = vr::Registry::open_writer(path());
    ASSERT_TRUE(reg) << reg.error().display();
    start(std::move(*reg), clock, cache_quiet);
  }
  // The bytes the registry connection caches before and after a body of the
  // actor reads every resource row, and the rows it read.
  struct CacheAroundRead {
    // The first figure is what was still cached when the body began, which is how a release during
    // the idle time shows up.
    std::uint64_t before = 0, after = 0;
    std::size_t rows = 0;
  };
  CacheAroundRead cache_around_read() {
    // The body borrows this local promise, so the function must not return before the future has
    // been answered.
    std::promise<CacheAroundRead> measured;
    auto answered = measured.get_future();
    auto sent = run(raw->send(DbCommand{DbCommand::Run{DbOp::Resources, [&measured](vr::Registry& reg, BodyEnv&) {
      CacheAroundRead m;
      // Both measurements and the read share one body, so no other command can change the cache
      // between them.
      m.before = reg.connection().cache_bytes();
      auto page = reg.resources(std::nullopt, 100);
      // A failed read counts as zero rows, which the callers' check for ten then catches.
      m.rows = page ? page->items.size() : 0;
      m.after = reg.connection().cache_bytes();
      measured.set_value(m);
    }}}));
    EXPECT_TRUE(sent);
    return answered.get();
  }
  std::vector<std::string> kinds() { return registry_test::event_kinds(path()); }
  // Stopping comes first, then both senders go, then the task is joined, and the runtime is
  // dropped last because the task runs on it. Tests that join the task themselves must reset it,
  // or it would be joined a second time here.
  void TearDown() override {
    // Skipped when a test has already dropped the handle. After an actor has ended, a further stop
    // returns at once.
    if (actor) rt->block_on(actor->stop());
    actor.reset();
    raw.reset();
    if (task) rt->block_on(task->join());
    task.reset();
    rt.reset();
  }

  std::filesystem::path path() const { return dir / "registry.sqlite3"; }
  // Drives an operation to its end on the test's thread. Errors come back inside the result for
  // the caller to check.
  template <class T>
  T run(ae::Async<T> op) {
    return rt->block_on(std::move(op));
  }
  // A command whose body blocks the actor until `release` is fulfilled.
  static DbCommand gate(std::promise<void>& started, std::shared_future<void> release) {
    // `started` is held by reference and has to outlive the body, while the shared future is
    // copied in. Callers wait for `started` before queueing more, so that the gate has left the
    // channel and no longer takes up a place.
    return DbCommand{DbCommand::Run{DbOp::Status, [&started, release](vr::Registry&, BodyEnv&) {
                                      started.set_value();
                                      release.wait();
                                    }}};
  }

  // Being declared first, it is destroyed last, after the members that may hold the registry file
  // open.
  vorn_test::TempDir dir;
  std::optional<ae::Runtime> rt;
  // Skips the handle, so tests can queue bodies of their own and use try_send to see whether there
  // is room.
  std::optional<ae::Sender<DbCommand>> raw;
  std::optional<RegistryActor> actor;
  // Empty once a test has joined it; TearDown joins whatever is left.
  std::optional<ae::Task<void>> task;
};

// An actor left without commands for its quiet time frees the pages its
// connection caches; the commands after it read every row as before.
TEST_F(RegistryActorTest, IdleActorGivesBackItsCachedPages) {
  restart(nullptr, std::chrono::milliseconds(50));
  // The first read fills the cache and sets the figure to compare with. Without the check that it
  // is above zero, the final comparison would have nothing to fall below.
  const auto busy = cache_around_read();
  ASSERT_EQ(busy.rows, 10u);
  ASSERT_GT(busy.after, 0u);
  // Forty times the quiet time without a command.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto idle = cache_around_read();
  // Asks for less than before, not for zero, so pages the connection keeps do not fail the test.
  EXPECT_LT(idle.before, busy.after);
  EXPECT_EQ(idle.rows, 10u);
}

TEST_F(RegistryActorTest, ReadsAnswerThroughTheActor) {
  auto status = run(actor->status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->registry_id, kRegistryId);
  EXPECT_EQ(status->schema_version, 5u);
  EXPECT_EQ(status->resources, 10u);
  EXPECT_EQ(status->leases, 0u);
  EXPECT_FALSE(status->reconciliation_required);
  EXPECT_EQ(run(actor->doctor_integrity()), "ready");

  // Offsets walk the id order; the last page has no next offset.
  std::vector<std::string> ids;
  // Ten rows in pages of four are read at offsets 0, 4 and 8. The pages hold 4, 4 and 2 rows and
  // report 4, 8 and nothing as the next offset.
  std::vector<std::optional<std::uint64_t>> nexts;
  std::optional<std::uint64_t> offset = 0;
  while (offset) {
    auto page = run(actor->resources(*offset, 4));
    ASSERT_TRUE(page) << page.error().display();
    for (auto& r : page->resources) ids.push_back(r.id);
    nexts.push_back(page->next);
    offset = page->next;
  }
  EXPECT_EQ(nexts, (std::vector<std::optional<std::uint64_t>>{4, 8, std::nullopt}));
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Offset 9 is the tenth and last row. Its id starts with "setup-image:", which sorts after the
  // volumes and containers.
  auto tail = run(actor->resources(9, 64));
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->resources.size(), 1u);
  EXPECT_EQ(tail->resources[0].id, ids.back());
  EXPECT_EQ(tail->resources[0].kind, "image");
  EXPECT_FALSE(tail->next);
  // An offset past the end is an empty page, not an error.
  auto past = run(actor->resources(2000, 5));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->resources.empty());
  EXPECT_FALSE(past->next);

  EXPECT_TRUE(run(actor->manifest_recovery_contracts()).value().empty());
  // The active container may be repaired when missing; the retired one may not.
  EXPECT_TRUE(run(actor->setup_missing_repair_candidate(kLive)).value());
  EXPECT_FALSE(run(actor->setup_missing_repair_candidate(kOk)).value());
}

TEST_F(RegistryActorTest, PageLimitsAreRefusedByTheHandleBeforeAnythingIsSent) {
  run(actor->stop());  // nothing could be sent now
  // Zero and 65 lie just outside the accepted range of 1 to 64.
  for (std::uint32_t bad : {0u, 65u, 1000u}) {
    auto resources = run(actor->resources(0, bad));
    ASSERT_FALSE(resources);
    // With the actor stopped, a check made on its side would show up as ActorClosed. The protocol
    // error therefore comes from the handle itself.
    EXPECT_TRUE(resources.error().is_protocol("invalid registry page limit")) << resources.error().display();
    auto events = run(actor->setup_ensure_events(0, bad));
    ASSERT_FALSE(events);
    EXPECT_TRUE(events.error().is_protocol("invalid registry page limit"));
  }
  // Within the range the closed actor answers as closed.
  EXPECT_TRUE(run(actor->resources(0, 64)).error().is<Error::ActorClosed>());
  EXPECT_TRUE(run(actor->setup_ensure_events(0, 1)).error().is<Error::ActorClosed>());
}

TEST_F(RegistryActorTest, PreviewsCarryTokensReasonsAndOffsets) {
  auto setup = run(actor->setup_gc_preview("/w", 0, 10));
  ASSERT_TRUE(setup) << setup.error().display();
  ASSERT_EQ(setup->page.candidates.size(), 1u);
  const auto& c = setup->page.candidates[0];
  EXPECT_EQ(c.id, kOk.id);
  EXPECT_EQ(c.reason, "retired_managed_setup_container");
  // The token is computed again from id, name and generation, which ties it to this generation of
  // the row and not just to its name.
  EXPECT_EQ(c.token, vorn_service::diagnostics::setup_gc_token({kOk.id, kOk.name, kOk.generation}));
  // The active container of "/bare" is not counted, since the preview covers one workspace.
  EXPECT_EQ(setup->page.protected_not_retired, 1u);  // the live container
  EXPECT_FALSE(setup->next);
  EXPECT_FALSE(setup->page.next);
  // There is a single candidate, so offset 1 already lies past the end.
  auto beyond = run(actor->setup_gc_preview("/w", 1, 10));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->page.candidates.empty());
  EXPECT_FALSE(beyond->next);

  auto volumes = run(actor->manifest_volume_gc_preview("/w", 0, 10));
  ASSERT_TRUE(volumes) << volumes.error().display();
  // The active stack volume in the same workspace is no candidate here; it appears in the release
  // preview instead.
  ASSERT_EQ(volumes->page.candidates.size(), 1u);
  EXPECT_EQ(volumes->page.candidates[0].id, kGcVolume.id);
  EXPECT_EQ(volumes->page.candidates[0].reason, "retired_manifest_warm_spec_volume");

  // The release preview protects nothing by its counts.
  auto release = run(actor->manifest_volume_release_preview("/w", 0, 10));
  ASSERT_TRUE(release) << release.error().display();
  ASSERT_EQ(release->page.candidates.size(), 1u);
  const auto& r = release->page.candidates[0];
  EXPECT_EQ(r.id, kDurable.id);
  EXPECT_EQ(r.reason, "explicit_durable_manifest_volume_release");
  EXPECT_TRUE(r.token.starts_with("mvr1-"));
  EXPECT_EQ(release->page.protected_not_retired + release->page.protected_policy +
                release->page.protected_ambiguous_use + release->page.protected_lease +
                release->page.protected_session + release->page.protected_intent + release->page.excluded_unmanaged,
            0u);

  auto reconcile = run(actor->setup_reconcile_preview("/w", 0, 10));
  ASSERT_TRUE(reconcile) << reconcile.error().display();
  // Looked up by id because the page may hold other candidates of this workspace as well.
  auto live = std::find_if(reconcile->candidates.begin(), reconcile->candidates.end(),
                           [](const auto& x) { return x.id == kLive.id; });
  ASSERT_NE(live, reconcile->candidates.end());
  EXPECT_TRUE(live->repair);
  // The digest shown is the row's generation.
  EXPECT_EQ(live->content_digest, "g1");
  // All five seeded images have generation "g1", and the list keeps one entry for each image
  // without merging equal ones.
  EXPECT_EQ(live->image_identities, std::vector<std::string>(5, "g1"));
  for (const auto& x : reconcile->candidates) EXPECT_EQ(x.repair, x.id == kLive.id) << x.id;
  // A workspace without setup images gives every candidate an empty list.
  auto bare = run(actor->setup_reconcile_preview("/bare", 0, 10));
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->candidates.size(), 1u);
  EXPECT_TRUE(bare->candidates[0].image_identities.empty());
}

// Offsets are signed 64-bit to the registry: one past that range is refused
// before anything is read, the largest one is an empty page.
TEST_F(RegistryActorTest, AnOffsetBeyondTheSignedRangeIsABadRow) {
  // This is 2^63 - 1. Adding one gives 2^63, which still fits the unsigned parameter without
  // wrapping but no longer fits a signed 64-bit offset.
  constexpr std::uint64_t kLargest = 9223372036854775807ULL;
  const vr::Error refused = vr::Error::bad_row("page offset");
  // Generic because each call has its own reply type. The caller passes the list size, as the
  // lists have different names. An ASSERT in here leaves just the lambda, so the later blocks
  // still run.
  auto expect = [&](const auto& beyond, const auto& largest, std::size_t size_of_largest, const char* what) {
    ASSERT_FALSE(beyond) << what;
    EXPECT_TRUE(is_registry_error(beyond.error(), refused)) << what << ": " << beyond.error().display();
    ASSERT_TRUE(largest) << what << ": " << largest.error().display();
    EXPECT_EQ(size_of_largest, 0u) << what;
    EXPECT_FALSE(largest->next) << what;
  };
  {
    // The limit of 10 is valid, so the offset is the one argument that can be refused.
    auto beyond = run(actor->setup_gc_preview("/w", kLargest + 1, 10));
    auto largest = run(actor->setup_gc_preview("/w", kLargest, 10));
    // The size is read only from a successful reply. The zero used otherwise cannot hide a
    // failure, because the lambda asserts success before it compares sizes.
    expect(beyond, largest, largest ? largest->page.candidates.size() : 0, "setup gc");
  }
  {
    auto beyond = run(actor->manifest_volume_gc_preview("/w", kLargest + 1, 10));
    auto largest = run(actor->manifest_volume_gc_preview("/w", kLargest, 10));
    expect(beyond, largest, largest ? largest->page.candidates.size() : 0, "volume gc");
  }
  {
    auto beyond = run(actor->manifest_volume_release_preview("/w", kLargest + 1, 10));
    auto largest = run(actor->manifest_volume_release_preview("/w", kLargest, 10));
    expect(beyond, largest, largest ? largest->page.candidates.size() : 0, "volume release");
  }
  {
    auto beyond = run(actor->resources(kLargest + 1, 10));
    auto largest = run(actor->resources(kLargest, 10));
    expect(beyond, largest, largest ? largest->resources.size() : 0, "resources");
  }
  {
    auto beyond = run(actor->setup_ensure_events(kLargest + 1, 10));
    auto largest = run(actor->setup_ensure_events(kLargest, 10));
    expect(beyond, largest, largest ? largest->events.size() : 0, "events");
  }
  {
    auto beyond = run(actor->setup_reconcile_preview("/w", kLargest + 1, 10));
    auto largest = run(actor->setup_reconcile_preview("/w", kLargest, 10));
    expect(beyond, largest, largest ? largest->candidates.size() : 0, "reconcile");
  }
}

TEST_F(RegistryActorTest, SetupEnsureEventsPageNewestFirstByOffset) {
  // All four are stored, but "setup.done" is left out of the listing. Newest first, that leaves c,
  // b and a.
  ASSERT_TRUE(run(actor->append_setup_ensure_events(
      {{"setup.ensure.submitted", "a"}, {"setup.done", "not listed"}, {"manifest.recovery.contract", "b"},
       {"setup.ensure.succeeded", "c"}})));
  auto first = run(actor->setup_ensure_events(0, 2));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->events.size(), 2u);
  EXPECT_EQ(first->events[0].detail, "c");
  EXPECT_EQ(first->events[1].detail, "b");
  // Cursors fall as the page goes from newer to older events, while the next offset is a separate
  // count.
  EXPECT_GT(first->events[0].cursor, first->events[1].cursor);
  // Offsets count listed events. The first page used two, and offset 2 leads straight to "a",
  // although the unlisted event was stored between "a" and "b".
  EXPECT_EQ(first->next, std::optional<std::uint64_t>(2));
  auto second = run(actor->setup_ensure_events(2, 2));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].kind, "setup.ensure.submitted");
  EXPECT_FALSE(second->next);
}

TEST_F(RegistryActorTest, WriteBodiesCommitOnlyWhenTheyChangedSomething) {
  // Nothing to complete in another workspace: zero counts, no event.
  EXPECT_EQ(run(actor->complete_setup_workspace("/elsewhere")).value(), (vr::SetupDoneResult{0, 0}));
  // Not a candidate: false, nothing written.
  EXPECT_FALSE(run(actor->finalize_setup_gc(kLive, false)).value());
  // Each call names a row in the wrong state for it: an active container, an active durable
  // volume, and a volume that the release does not cover. The answer is false, not an error, and
  // the event table stays empty.
  EXPECT_FALSE(run(actor->confirm_setup_retired_stopped(kLive)).value());
  EXPECT_FALSE(run(actor->finalize_manifest_volume_gc(kDurable, false)).value());
  EXPECT_FALSE(run(actor->finalize_manifest_volume_release(kGcVolume, false)).value());
  EXPECT_TRUE(kinds().empty());

  EXPECT_TRUE(run(actor->setup_gc_candidate(kOk)).value());
  EXPECT_FALSE(run(actor->setup_gc_candidate(kLive)).value());
  // Confirming records an event but leaves the row a candidate, so the finalize that follows still
  // succeeds.
  EXPECT_TRUE(run(actor->confirm_setup_retired_stopped(kOk)).value());
  EXPECT_TRUE(run(actor->finalize_setup_gc(kOk, true)).value());
  // The first finalize used up the candidate. Repeating it gives false and adds no second event.
  EXPECT_FALSE(run(actor->finalize_setup_gc(kOk, true)).value());
  EXPECT_FALSE(run(actor->setup_gc_candidate(kOk)).value());

  EXPECT_EQ(run(actor->manifest_volume_gc_candidate(kGcVolume)).value(),
            (vr::ManifestVolumeGcCandidate{kGcVolume.id, kGcVolume.name, kGcVolume.generation}));
  // The flag picks the event: false is recorded as removed, true as reconciled missing. The
  // release two lines on passes true.
  EXPECT_TRUE(run(actor->finalize_manifest_volume_gc(kGcVolume, false)).value());
  EXPECT_TRUE(run(actor->manifest_volume_release_candidate(kDurable)).value());
  EXPECT_TRUE(run(actor->finalize_manifest_volume_release(kDurable, true)).value());
  EXPECT_FALSE(run(actor->manifest_volume_release_candidate(kDurable)).value());

  // Three different answers: repaired now, repaired earlier, and a successful reply with no
  // outcome for something that is not a candidate. Only the first writes an event.
  EXPECT_EQ(run(actor->repair_missing_setup_container(kLive)).value(), vr::SetupMissingRepairOutcome::Repaired);
  EXPECT_EQ(run(actor->repair_missing_setup_container(kLive)).value(),
            vr::SetupMissingRepairOutcome::AlreadyRepaired);
  EXPECT_EQ(run(actor->repair_missing_setup_container(kOk)).value(), std::nullopt);

  auto done = run(actor->complete_setup_workspace("/bare"));
  ASSERT_TRUE(done);
  // The seeded container of "/bare" has exactly one use.
  EXPECT_EQ(done->uses_completed, 1u);

  // Six events for six effective calls, in call order. The refused and repeated calls left no
  // trace.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"setup.ensure.retired_stopped", "setup.gc.reconciled_missing",
                                               "manifest.volume_gc.removed",
                                               "manifest.volume_release.reconciled_missing",
                                               "setup.reconcile.missing_repaired", "setup.done"}));
}

// The contracts built in the tests repeat this container's id, name, workspace and digest and this
// image's digest, so change them together.
ex::SetupEnsureExecution manifest_execution() {
  ex::SetupEnsureExecution e;
  e.container = {"manifest-container:app", "vorn-m-app", "app", "sha256:m1", "/w"};
  e.image = {"manifest-image:app", "vorn-m-app-image", "app", "sha256:img9", "/w"};
  return e;
}

TEST_F(RegistryActorTest, RecordsGoThroughTheActor) {
  ex::SetupEnsureExecution setup;
  // Id, name, stack, digest and workspace, in that order.
  setup.container = {"setup-container:setup:vorn-setup-x", "vorn-setup-x", "setup", "sha256:aa", "/w"};
  setup.image = {"setup-image:x", "vorn-setup:x", "setup", "sha256:img1", "/w"};
  ASSERT_TRUE(run(actor->record_setup_ensure(4, setup)));
  ASSERT_TRUE(run(actor->record_setup_adoption(setup)));

  // App-task sessions are named for this actor's life and the job.
  ASSERT_TRUE(run(actor->begin_setup_app_task_session(3, "vorn-setup-x")));
  // Both sessions use number 3. Their different prefixes keep the ids apart.
  ASSERT_TRUE(run(actor->begin_manifest_app_task_session(3, "vorn-m-app")));
  // Sorted by id, the manifest session comes first, and the checks below rely on that.
  auto sessions = column(path(), "SELECT id FROM execution_sessions ORDER BY id");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].starts_with("manifest-app-task:") && sessions[0].ends_with(":3")) << sessions[0];
  EXPECT_TRUE(sessions[1].starts_with("setup-app-task:") && sessions[1].ends_with(":3")) << sessions[1];
  ASSERT_TRUE(run(actor->finish_setup_app_task_session(3, "succeeded")));
  // Success deletes the session row, whereas an uncertain end keeps it, so the manifest session is
  // the one that remains. The same number can then be finished again with a definite result.
  ASSERT_TRUE(run(actor->finish_manifest_app_task_session(3, "uncertain")));
  EXPECT_EQ(column(path(), "SELECT id FROM execution_sessions"), (std::vector<std::string>{sessions[0]}));
  ASSERT_TRUE(run(actor->finish_manifest_app_task_session(3, "failed")));

  // A manifest ensure makes its container restartable at start-up until its
  // autostart intent is disabled.
  auto e = manifest_execution();
  e.volumes.push_back(ex::ManifestVolumeResource{"manifest-volume:d", "vorn-v-spec-d", "app", "sha256:m1", "/w",
                                                 "/data", {}, {}, {}});
  ex::ManifestRecoveryContract contract{e.container.id, e.container.name, "/w",       "app", "sha256:m1",
                                        "vorn.toml",    "sha256:img9",    "intent-1", false, true};
  // The intent is written before the ensure that creates the volume's record. Recording the ensure
  // settles it, and authorization changes from false to true.
  ASSERT_TRUE(run(actor->put_manifest_volume_intents(e.volumes)));
  EXPECT_FALSE(run(actor->manifest_recovery_authorized(contract)).value());  // an intent is pending
  ASSERT_TRUE(run(actor->record_manifest_ensure(11, e, contract)));
  EXPECT_TRUE(run(actor->manifest_recovery_authorized(contract)).value());
  auto contracts = run(actor->manifest_recovery_contracts());
  ASSERT_TRUE(contracts);
  ASSERT_EQ(contracts->size(), 1u);
  // What comes back is the JSON text of the contract, so it is compared with the serializer's
  // output and not field by field.
  EXPECT_EQ((*contracts)[0], vorn_service::registry_records::manifest_recovery_contract_json(contract));
  auto intent = vorn_service::registry_records::manifest_autostart_intent_detail(contract);
  // Whether an intent is disabled is looked up by its detail text. The event appended next carries
  // exactly that text.
  EXPECT_FALSE(run(actor->manifest_autostart_intent_disabled(intent)).value());
  ASSERT_TRUE(run(actor->append_manifest_recovery_events({{"manifest.autostart.disabled", intent}})));
  EXPECT_TRUE(run(actor->manifest_autostart_intent_disabled(intent)).value());
  // The contract has not changed; the disabling event alone withdraws the authorization.
  EXPECT_FALSE(run(actor->manifest_recovery_authorized(contract)).value());

  // Record failures come back as the registry's error.
  auto foreign = run(actor->append_manifest_recovery_events({{"setup.ensure.x", "y"}}));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(is_registry_error(foreign.error(), vr::Error::bad_row("manifest recovery event")));
  // An absolute manifest path is enough to have the same execution refused.
  contract.manifest = "/abs";
  auto bad = run(actor->record_manifest_ensure(12, e, contract));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is_registry_error(bad.error(), vr::Error::bad_row("manifest recovery contract")));
}

// Two workspaces that ensure one image share its row, whose workspace is the
// last one's; the containers of the first still run an image that workspace
// uses, and are not drifted.
TEST_F(RegistryActorTest, ReconcileKnowsTheImagesEveryWorkspaceUses) {
  const std::string image = "sha256:" + std::string(64, 'e');
  // Every workspace gets its own container but the same image id, name and digest, so the ensures
  // meet in one image row.
  const auto ensured = [&](const std::string& workspace, const std::string& name) {
    ex::SetupEnsureExecution e;
    e.container = {"setup-container:setup:" + name, name, "setup", "sha256:" + std::string(64, 'c'), workspace};
    e.image = {"setup-image:" + image, "setup-image:" + image, "setup", image, workspace};
    return e;
  };
  // After these three calls the shared row names "/third", so the first two workspaces show
  // whether their use of the image is still found.
  ASSERT_TRUE(run(actor->record_setup_ensure(1, ensured("/first", "vorn-setup-v2-first"))));
  ASSERT_TRUE(run(actor->record_setup_ensure(2, ensured("/second", "vorn-setup-v2-second"))));
  ASSERT_TRUE(run(actor->record_setup_ensure(3, ensured("/third", "vorn-setup-v2-third"))));
  for (const std::string ws : {"/first", "/second", "/third"}) {
    auto page = run(actor->setup_reconcile_preview(ws, 0, 10));
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->candidates.size(), 1u) << ws;
    const auto& c = page->candidates[0];
    EXPECT_EQ(c.image_identities, std::vector<std::string>{image}) << ws;
    // The digest is given as bare hex although the row was recorded with the "sha256:" prefix, and
    // the name carries Docker's slash. Classification has to match both forms.
    const vorn_service::diagnostics::ReconcileFound seen{"/" + c.name, image, "v1", std::string(64, 'c'), c.name,
                                                         true};
    EXPECT_EQ(vorn_service::diagnostics::classify_setup_reconcile(c, seen), "matching_running") << ws;
  }
  // A workspace that never used the image does not get it.
  auto other = ensured("/fourth", "vorn-setup-v2-fourth");
  // A different image in a fourth workspace shows that the list is limited to the workspace asked
  // for, not filled with every known image.
  const std::string own = "sha256:" + std::string(64, 'f');
  other.image = {"setup-image:" + own, "setup-image:" + own, "setup", own, "/fourth"};
  ASSERT_TRUE(run(actor->record_setup_ensure(4, other)));
  auto fourth = run(actor->setup_reconcile_preview("/fourth", 0, 10));
  ASSERT_TRUE(fourth);
  ASSERT_EQ(fourth->candidates.size(), 1u);
  EXPECT_EQ(fourth->candidates[0].image_identities, std::vector<std::string>{own});
}

TEST_F(RegistryActorTest, RecoveryContractsAreReadAtMostSixtyFourNewestFirst) {
  std::vector<EventEntry> many;
  // Details run from "0" to "69". The newest 64 are "69" down to "6", since 69 - 6 + 1 = 64.
  for (int i = 0; i < 70; ++i) many.push_back({"manifest.recovery.contract", std::to_string(i)});
  ASSERT_TRUE(run(actor->append_manifest_recovery_events(many)));
  auto got = run(actor->manifest_recovery_contracts());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 64u);
  EXPECT_EQ(got->front(), "69");
  EXPECT_EQ(got->back(), "6");
}

TEST_F(RegistryActorTest, AClockBeforeTheEpochFailsEveryWriteWhileReadsWork) {
  restart(&registry_test::before_epoch);
  const vr::Error clock = vr::Error::bad_row("system clock before epoch");
  auto e = manifest_execution();
  ex::ManifestRecoveryContract contract{e.container.id, e.container.name, "/w", "app", "sha256:m1",
                                        "vorn.toml", "sha256:img9", "i", false, false};
  std::vector<Reply<bool>> bools;
  // These are real candidates that other tests finalize successfully, so the clock is the only
  // thing left to fail them.
  bools.push_back(run(actor->finalize_setup_gc(kOk, false)));
  bools.push_back(run(actor->confirm_setup_retired_stopped(kOk)));
  bools.push_back(run(actor->finalize_manifest_volume_gc(kGcVolume, false)));
  bools.push_back(run(actor->finalize_manifest_volume_release(kDurable, false)));
  // The success test comes first because error() may be read only from a failed reply.
  for (const auto& b : bools) EXPECT_TRUE(!b && is_registry_error(b.error(), clock));
  auto repair = run(actor->repair_missing_setup_container(kLive));
  EXPECT_TRUE(!repair && is_registry_error(repair.error(), clock));
  auto done = run(actor->complete_setup_workspace("/w"));
  EXPECT_TRUE(!done && is_registry_error(done.error(), clock));
  // Gathered in one list so that every writing call is held to the same error.
  std::vector<Reply<void>> records;
  records.push_back(run(actor->record_setup_ensure(1, e)));
  records.push_back(run(actor->record_manifest_ensure(1, e, contract)));
  records.push_back(run(actor->record_setup_adoption(e)));
  records.push_back(run(actor->append_setup_ensure_events({{"setup.ensure.submitted", "x"}})));
  records.push_back(run(actor->append_manifest_recovery_events({{"manifest.recovery.x", "x"}})));
  records.push_back(run(actor->begin_setup_app_task_session(1, "c")));
  records.push_back(run(actor->finish_manifest_app_task_session(1, "done")));
  for (const auto& r : records) EXPECT_TRUE(!r && is_registry_error(r.error(), clock));

  // An empty list leaves nothing to write and succeeds even with this clock.
  EXPECT_TRUE(run(actor->append_setup_ensure_events({})));
  EXPECT_TRUE(run(actor->append_manifest_recovery_events({})));
  EXPECT_TRUE(kinds().empty());
  // Ten seeded rows less the two retired ones. The failed calls therefore neither retired an
  // active row nor added a new one.
  EXPECT_EQ(column(path(), "SELECT COUNT(*) FROM resources WHERE state='active'"), (std::vector<std::string>{"8"}));
  EXPECT_TRUE(run(actor->status()));
  EXPECT_TRUE(run(actor->setup_gc_candidate(kOk)).value());
  EXPECT_EQ(run(actor->doctor_integrity()), "ready");
}

TEST_F(RegistryActorTest, TheActEngineWindowFlagTravelsFromBodyToBody) {
  using vorn_service::registry_api::ActRegistryOutcome;
  // Filled by bodies running in the actor. The test thread waits for each reply before going on,
  // so borrowing it by reference works without a lock.
  std::vector<bool> seen;
  auto step = [&](bool next, bool fail) {
    return run(actor->act_registry<int>([&seen, next, fail](vr::Registry&, bool open) -> ActRegistryOutcome<int> {
      // Recorded before the failure is returned, so a failing step still counts and the third step
      // answers 3.
      seen.push_back(open);
      if (fail) return {std::unexpected(vr::Error::bad_row("act engine")), next};
      return {static_cast<int>(seen.size()), next};
    }));
  };
  EXPECT_EQ(step(true, false).value(), 1);
  // The window closes with a failing command: the flag is kept anyway.
  auto sealed = step(false, true);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(is_registry_error(sealed.error(), vr::Error::bad_row("act engine")));
  EXPECT_EQ(step(false, false).value(), 3);
  // The first body finds the window open and leaves it open. The second also finds it open, but
  // closes it while failing. The third sees it closed, so the flag does not depend on the
  // command's success.
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
}

TEST_F(RegistryActorTest, AFullChannelMakesSendersWaitAndKeepsOrder) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(raw->try_send(gate(started, released)));
  // Once the gate runs it no longer occupies the channel, and all sixteen places are free for the
  // commands below.
  started.get_future().wait();

  // A busy actor: doctor gives up after its wait; its check stays queued.
  EXPECT_EQ(run(actor->doctor_integrity()), "deadline");
  // A caller that stops waiting while its write is queued.
  auto gave_up = run(ae::timeout(std::chrono::milliseconds(20),
                                 actor->append_manifest_recovery_events({{"manifest.recovery.late", "d"}})));
  // Giving up ends just the caller's wait. The write stays queued and appears as the one event at
  // the end.
  EXPECT_FALSE(gave_up);

  // The bodies fill the list from the actor's side while the test reads it, so both take the lock.
  std::mutex m;
  std::vector<int> order;
  auto numbered = [&](int i) {
    return DbCommand{DbCommand::Run{DbOp::Status, [&m, &order, i](vr::Registry&, BodyEnv&) {
                                      std::lock_guard lock(m);
                                      order.push_back(i);
                                    }}};
  };
  // The abandoned integrity check and the abandoned write hold two places. These fourteen bring
  // the channel to sixteen.
  for (int i = 1; i <= 14; ++i) ASSERT_TRUE(raw->try_send(numbered(i))) << i;
  auto full = raw->try_send(numbered(99));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ae::TrySendError<DbCommand>::Kind::Full);
  // A caller bounded by its own deadline gives up while waiting for room.
  auto bounded = run(ae::timeout(std::chrono::milliseconds(50), actor->status()));
  // This status call found no room and ran out of time, whereas the write above was already in the
  // channel when its caller left.
  EXPECT_FALSE(bounded);

  // A caller that waits for room is answered once the actor moves on.
  auto waiting = rt->spawn(actor->status());
  release.set_value();
  // The waiting status was sent behind the fourteen numbered bodies, so its answer also means that
  // those have run and the list is complete.
  auto answered = run(waiting.join());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->has_value());
  std::vector<int> expected;
  for (int i = 1; i <= 14; ++i) expected.push_back(i);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(order, expected);
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"manifest.recovery.late"}));
}

TEST_F(RegistryActorTest, StopAnswersEarlierCommandsAndClosesTheRestWhileCallersWait) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(raw->try_send(gate(started, released)));
  started.get_future().wait();

  // Fifteen answered commands, then Stop, fill the channel; two callers wait
  // for room behind them.
  std::vector<ae::OneshotReceiver<Reply<bool>>> early;
  for (int i = 0; i < 15; ++i) {
    auto ends = ae::oneshot_channel<Reply<bool>>();
    early.push_back(std::move(ends.second));
    // The body owns the sending end of its reply channel and uses it up by moving it, hence the
    // mutable lambda.
    ASSERT_TRUE(raw->try_send(DbCommand{DbCommand::Run{
        DbOp::SetupGcCandidate, [reply = std::move(ends.first)](vr::Registry& r, BodyEnv&) mutable {
          auto c = r.setup_gc_candidate(kOk.workspace, kOk.id, kOk.name, kOk.generation);
          (void)std::move(reply).send(Reply<bool>(c && c->has_value()));
        }}}));
  }
  auto acked = ae::oneshot_channel<std::monostate>();
  ASSERT_TRUE(raw->try_send(DbCommand{DbCommand::Stop{std::move(acked.first)}}));
  // Shows that fifteen bodies and the Stop really fill the channel, so the two callers below find
  // no place.
  ASSERT_FALSE(raw->try_send(DbCommand{DbCommand::Run{DbOp::Status, [](vr::Registry&, BodyEnv&) {}}}));
  // Stop is already queued, so whenever these two tasks get to run, their commands come behind it
  // and are answered as closed.
  auto late1 = rt->spawn(actor->status());
  auto late2 = rt->spawn(actor->finalize_setup_gc(kOk, false));
  release.set_value();
  EXPECT_TRUE(run(acked.second.recv()));
  // The acknowledgement alone does not show that the task is over. Joining it does, and the reset
  // keeps TearDown from joining again.
  run(task->join());
  task.reset();
  for (auto& r : early) {
    auto got = run(r.recv());
    ASSERT_TRUE(got);
    // The container is still a candidate for all fifteen, as the finalize queued behind Stop did
    // not run before them.
    EXPECT_TRUE(got->value());
  }
  auto l1 = run(late1.join());
  ASSERT_TRUE(l1);
  EXPECT_TRUE(!*l1 && l1->error().is<Error::ActorClosed>());
  auto l2 = run(late2.join());
  ASSERT_TRUE(l2);
  EXPECT_TRUE(!*l2 && l2->error().is<Error::ActorClosed>());
  // The writer lock went with the actor, and the later write never ran.
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(vr::Registry::open_writer(path()));
  run(actor->stop());  // a stop after the end returns at once
  EXPECT_EQ(run(actor->doctor_integrity()), "unavailable");
}

TEST_F(RegistryActorTest, DroppingEveryHandleEndsTheActor) {
  // Both must go: the raw sender alone would keep the channel open, and the join below would not
  // return.
  actor.reset();
  raw.reset();
  run(task->join());
  task.reset();
  // Opening for writing succeeds because the ended task has released the registry and its lock.
  EXPECT_TRUE(vr::Registry::open_writer(path()));
}

// Status is one command through the actor: it waits behind a busy actor,
// and shows every write committed before it.
TEST_F(RegistryActorTest, StatusWaitsBehindAHeldReadAndShowsEveryCommittedWrite) {
  auto first = run(actor->status());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->resources, 10u);

  // A read holds the actor: status is not answered until it lets go.
  {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(raw->try_send(gate(started, released)));
    started.get_future().wait();
    auto beside = rt->spawn(actor->status());
    // The timeout ends the wait for the spawned task. The gate still holds the actor, so an early
    // answer could come only from somewhere other than the queue.
    auto early = run(ae::timeout(std::chrono::milliseconds(200), beside.join()));
    EXPECT_FALSE(early) << "status was answered while the actor was held";
    release.set_value();
    auto got = run(actor->status());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->resources, 10u);
  }

  // A write under way: status waits for it and shows what it wrote.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(raw->try_send(DbCommand{DbCommand::Run{DbOp::RecordSetupAdoption, [&started, released](
                                                                                   vr::Registry& r, BodyEnv&) {
    // Signalled before the write begins, so the test can ask for status while the new row is not
    // there yet.
    started.set_value();
    released.wait();
    registry_test::write(r, [](vr::Immediate& im) {
      ASSERT_TRUE(im.put_resource(resource("setup-image:new", "img-new", vr::ResourceState::Active,
                                           vr::ResourceKind::Image)));
    });
  }}}));
  started.get_future().wait();
  // Whether this is queued before or after the release, it runs behind the writing body. It must
  // count the new image, eleven rows instead of ten.
  auto during = rt->spawn(actor->status());
  release.set_value();
  auto after_write = run(during.join());
  ASSERT_TRUE(after_write && after_write->has_value());
  EXPECT_EQ((*after_write)->resources, 11u);
  // Answered writes through the handle are seen by the next status.
  ASSERT_TRUE(run(actor->begin_setup_app_task_session(7, "vorn-setup-live")));
  auto with_session = run(actor->status());
  ASSERT_TRUE(with_session);
  // The session counts by itself and leaves the number of resources at eleven.
  EXPECT_EQ(with_session->sessions, 1u);
  EXPECT_EQ(with_session->resources, 11u);

  // An actor that has ended answers status ActorClosed.
  run(actor->stop());
  // Joined before the last status call, so the answer comes from an actor that has certainly
  // ended.
  run(task->join());
  task.reset();
  auto closed = run(actor->status());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<Error::ActorClosed>());
}

TEST_F(RegistryActorTest, AFailedBodyClosesTheActorForItsCallerAndLaterOnes) {
  auto ends = ae::oneshot_channel<int>();
  // The body owns the reply sender and throws without using it. Destroying the body drops the
  // sender, and so the receiver ends with no value.
  DbCommand boom{DbCommand::Run{DbOp::Status, [reply = std::move(ends.first)](vr::Registry&, BodyEnv&) mutable {
    throw std::runtime_error("body failed");
  }}};
  ASSERT_TRUE(run(raw->send(std::move(boom))));
  // This may be queued behind the failing body or sent after the actor is gone; either way the
  // answer is ActorClosed.
  auto after = rt->spawn(actor->status());
  run(task->join());
  task.reset();
  EXPECT_FALSE(run(ends.second.recv()));  // the failed body's caller: no answer
  auto later = run(after.join());
  ASSERT_TRUE(later);
  ASSERT_FALSE(*later);
  EXPECT_TRUE(later->error().is<Error::ActorClosed>());
  // The integrity check reports a closed actor as a word of its own, different from "deadline" for
  // a busy one.
  EXPECT_EQ(run(actor->doctor_integrity()), "unavailable");
  EXPECT_TRUE(run(actor->record_setup_adoption({})).error().is<Error::ActorClosed>());
  // The registry went with the failed body.
  EXPECT_TRUE(vr::Registry::open_writer(path()));
}

}  // namespace
